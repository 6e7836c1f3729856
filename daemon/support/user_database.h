// The user database (files, or a network directory through NSS): the one
// place the daemon asks it about a user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace volimod {

// A user's record as the database has it, bytes as stored.
struct UserRecord {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;  // primary group
    std::optional<std::string> home;
};

// The record of `uid`; nothing when the database does not know the user or
// cannot be asked.
std::optional<UserRecord> look_up_user_record(uint32_t uid);

}  // namespace volimod
