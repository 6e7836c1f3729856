/*
 * Makes a folder below a disk's mount point one component at a time, working through directory
 * handles rather than paths. The root is opened without following a final link, and its mount ID
 * must match disk_id. Then the whole name is checked to hold only plain components before anything
 * is made. Each step is made with mkdirat, opened with openat2 under kInsideDisk, and checked for
 * owner and mount ID, and its permissions are narrowed. The text path is returned once every step
 * succeeds.
 */
#include "user/redirects/disk_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/sys.h"
#include "base/path_components.h"
#include "user/places.h"

namespace user {

namespace {

// Either ID kind is accepted; the kernel fills stx_mnt_id with whichever one it reports.
constexpr unsigned kMountIdMask = STATX_MNT_ID | STATX_MNT_ID_UNIQUE;
// openat2 then refuses any link, stays beneath the handle it starts from, and refuses to cross
// into another mount.
constexpr uint64_t kInsideDisk = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH | RESOLVE_NO_XDEV;

std::string not_yours(const std::string& path) {
    return fmt::format("{} is not a folder of yours: another user may have put it there", shown_path(path));
}

base::Result<uint64_t> mount_id_of(int fd) {
    // AT_EMPTY_PATH with an empty name makes statx describe the descriptor itself.
    auto st = TRY(base::sys::statx(fd, "", AT_EMPTY_PATH, kMountIdMask));
    if ((st.stx_mask & kMountIdMask) == 0) return base::fail("the kernel does not tell the mount's ID");
    return st.stx_mnt_id;
}

// Empty components kept, so that "a//b" is refused rather than tidied.
std::vector<std::string_view> split_name(std::string_view name) {
    // "a/" splits into "a" and "", and "" into one empty part, so both are refused by plain_name.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            parts.push_back(name.substr(start));
            return parts;
        }
        parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
}

bool plain_name(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

// One step down: the component made when missing, opened without following
// anything, and checked to be the user's own folder on this disk.
base::Result<base::Fd> step_into(int folder, std::string_view part, const std::string& path, uint64_t disk_id,
                                 bool last) {
    std::string name(part);
    // Mode 0700 is asked for before the umask applies. EEXIST is accepted because an existing
    // folder may still be taken, if the checks below show it is the user's own on this disk.
    if (::mkdirat(folder, name.c_str(), 0700) != 0 && errno != EEXIST)
        return base::fail(fmt::format("{} cannot be made: {}", shown_path(path), base::system_error_text(errno)));
    auto opened = base::sys::openat2(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kInsideDisk);
    if (!opened) {
        int err = opened.error().code;
        // ELOOP comes from a link, ENOTDIR from something that is not a folder, and EXDEV from
        // another mount; all three are reported as not the user's folder.
        if (err == ELOOP || err == ENOTDIR || err == EXDEV) return base::fail(not_yours(path));
        return base::fail(fmt::format("{}: {}", shown_path(path), opened.error().without_context()));
    }
    struct stat st{};
    if (::fstat(opened->get(), &st) != 0)
        return base::fail(fmt::format("{}: {}", shown_path(path), base::system_error_text(errno)));
    auto id = mount_id_of(opened->get());
    if (!id) return base::fail(fmt::format("{}: {}", shown_path(path), id.error().without_context()));
    if (st.st_uid != ::geteuid() || *id != disk_id) return base::fail(not_yours(path));
    // The last folder loses every group and other bit, and the folders above it lose group and
    // other write. For example, an upper folder at 0775 becomes 0775 & 07755 & ~022 = 0755, and a
    // last folder at 0755 becomes 0700. The 07755 mask also drops the file-type bits of st_mode.
    mode_t taken = last ? 077 : 022;
    if (st.st_mode & taken) {
        mode_t mode = st.st_mode & 07755 & ~taken;
        if (::fchmod(opened->get(), mode) != 0)
            return base::fail(fmt::format("{} cannot be made private: {}", shown_path(path), base::system_error_text(errno)));
    }
    return std::move(*opened);
}

}  // namespace

base::Result<std::string> make_disk_folder(const std::string& mount_point, uint64_t disk_id, std::string_view name) {
    auto root = base::sys::open_at(AT_FDCWD, mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!root) return base::fail(fmt::format("{}: {}", shown_path(mount_point), root.error().without_context()));
    auto id = mount_id_of(root->get());
    // Both a failure to read the ID and a different ID are reported as an ejected disk.
    if (!id || *id != disk_id) return base::fail(fmt::format("{} is not the disk now: it was ejected", shown_path(mount_point)));
    auto parts = split_name(name);
    bool plain = true;
    // Every component is checked before any folder is made, so a bad name changes nothing on the
    // disk.
    for (auto part : parts) plain = plain && plain_name(part);
    if (!plain) return base::fail(fmt::format("{} is no folder below the disk's root", name));
    base::Fd folder = std::move(*root);
    std::string path = mount_point;
    for (size_t i = 0; i < parts.size(); ++i) {
        path = join_path(path, parts[i]);
        // Each step opens its child through the handle of the step before it. The text path is
        // built alongside only for messages.
        folder = TRY(step_into(folder.get(), parts[i], path, disk_id, i + 1 == parts.size()));
    }
    return join_path(mount_point, name);
}

}  // namespace user
