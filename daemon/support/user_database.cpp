#include "daemon/support/user_database.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace volimod {

std::optional<UserRecord> look_up_user_record(uint32_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    // A record longer than the buffer is asked for again with a larger one,
    // up to a bound: a directory could otherwise make the daemon take any memory.
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == EINTR) continue;
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        UserRecord record{found->pw_name, uid, found->pw_gid, std::nullopt};
        if (found->pw_dir != nullptr) record.home = found->pw_dir;
        return record;
    }
}

}  // namespace volimod
