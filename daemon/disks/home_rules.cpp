#include "daemon/disks/home_rules.h"

#include <optional>
#include <string>

#include "base/key_folders.h"
#include "base/path_components.h"
#include "daemon/support/user_database.h"

namespace volimod {

namespace {

// The user's home folder as the user database has it; none for "/", for
// no home, and for a user the system does not know.
std::optional<std::string> home_of(uint32_t uid) {
    auto user = look_up_user_record(uid);
    if (!user || !user->home) return std::nullopt;
    std::string home = base::normalise_path(*user->home);
    if (!home.starts_with('/') || base::path_components(home).empty()) return std::nullopt;
    return home;
}

}  // namespace

Decision<void> check_open_disk_folder(std::string_view folder, protocol::Access access, uint32_t owner) {
    if (access != protocol::Access::all) return {};
    auto home = home_of(owner);
    if (home && base::path_within(base::normalise_path(folder), *home))
        return refuse_failed("a disk open to all is never mounted in a home folder: anyone could put files where "
                             "its owner's programs look");
    return {};
}

bool seed_holds_keys(std::string_view folder, uint32_t owner) {
    auto home = home_of(owner);
    return home && base::touches_key_folder(base::normalise_path(folder), base::key_folders(*home));
}

}  // namespace volimod
