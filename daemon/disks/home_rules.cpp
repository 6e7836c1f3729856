#include "daemon/disks/home_rules.h"

#include <cerrno>
#include <optional>
#include <pwd.h>
#include <string>
#include <vector>

#include "base/key_folders.h"
#include "base/path_components.h"

namespace volimod {

namespace {

// The user's home folder as the user database has it; none for "/", for
// no home, and for a user the system does not know.
std::optional<std::string> home_of(uint32_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    do error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    while (error == EINTR);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    std::string home = base::normalise_path(found->pw_dir);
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
