#include "diskspeed/scratch_folder.h"

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/listing.h"
#include "base/sys.h"
#include "diskspeed/figures.h"
#include "user/places.h"

namespace diskspeed {

namespace {

constexpr uint64_t kResolveInside = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

base::Error system_error(int code, const std::string& path) { return base::Error::system(code, path); }

// Only a folder of this user is one the measurement may fill and empty; a
// narrow umask that took bits of 0700 away is put right, since the test must
// be able to write.
base::Result<void> check_own(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) < 0) return std::unexpected(system_error(errno, path));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return base::fail(fmt::format("{}: the test folder is not this user's own", path));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) < 0) return std::unexpected(system_error(errno, path));
    return {};
}

}  // namespace

base::Result<BenchFolder> BenchFolder::make(int parent, std::string_view parent_shown) {
    for (unsigned counter = 0; counter < kBenchFolderTries; ++counter) {
        std::string name = bench_folder_name(::getpid(), counter);
        if (::mkdirat(parent, name.c_str(), 0700) < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(system_error(errno, std::string(parent_shown)));
        }
        std::string path = user::join_path(parent_shown, name);
        auto opened = base::sys::openat2(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kResolveInside);
        if (!opened) {
            (void)base::sys::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            return std::unexpected(system_error(opened.error().code, path));
        }
        // Not removed when it is not ours: it is then no folder this run made.
        TRY(check_own(opened->get(), path));
        return BenchFolder(parent, std::move(name), std::move(path), std::move(*opened));
    }
    return base::fail(fmt::format("{}: no new folder could be made for the test", parent_shown));
}

std::string BenchFolder::path_of(std::string_view name) const { return user::join_path(path_, name); }

base::Result<void> BenchFolder::remove() {
    if (!fd_) return {};
    std::optional<base::Error> first;
    auto note = [&](base::Error error) {
        if (!first) first = std::move(error);
    };
    // A handle of its own for the listing, which starts where its handle is.
    auto listing = base::sys::openat2(fd_.get(), ".", O_RDONLY | O_DIRECTORY, 0, kResolveInside);
    std::vector<std::string> names;
    if (listing) {
        auto listed = base::for_each_entry(listing->get(), [&](std::string_view name, unsigned char) {
            names.emplace_back(name);
            return true;
        });
        if (!listed) note(system_error(listed.error().code, path_));
    } else {
        note(system_error(listing.error().code, path_));
    }
    for (const std::string& name : names)
        if (auto removed = base::sys::unlinkat(fd_.get(), name.c_str(), 0); !removed && removed.error().code != ENOENT)
            note(system_error(removed.error().code, path_of(name)));
    fd_.reset();
    if (auto removed = base::sys::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR); !removed && removed.error().code != ENOENT)
        note(system_error(removed.error().code, path_));
    if (first) return std::unexpected(std::move(*first));
    return {};
}

}  // namespace diskspeed
