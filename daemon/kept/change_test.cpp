#include "daemon/kept/change_test.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/listing.h"
#include "base/sys.h"
#include "daemon/kept/clock_watch.h"

namespace volimod {

namespace {

constexpr int kDepthAllowance = 256;
constexpr uint64_t kInsideDisk = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

bool at_or_after(const statx_timestamp& time, timespec reference) {
    if (time.tv_sec != reference.tv_sec) return time.tv_sec > reference.tv_sec;
    return static_cast<long>(time.tv_nsec) >= reference.tv_nsec;
}

bool changed_status(const base::Result<struct ::statx>& status, timespec reference) {
    if (!status) return true;
    return at_or_after(status->stx_ctime, reference);
}

// Whether the entry open at `fd` changed; a status that cannot be read
// counts as a change.
bool entry_changed(int fd, timespec reference) {
    return changed_status(base::sys::statx(fd, "", AT_EMPTY_PATH, STATX_CTIME), reference);
}

bool vanished(int err) { return err == ENOENT || err == ENXIO || err == ENOTDIR || err == ELOOP; }

bool mount_root(const struct ::statx& status) {
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Every other entry than a folder is looked at by name below its folder's
// handle, one statx each and nothing to open or close: on a disk of many
// small files this is most of the walk. A name from the listing is one
// component, and AT_SYMLINK_NOFOLLOW keeps the look on the entry itself.
base::Result<struct ::statx> status_by_name(int folder, const std::string& name) {
    return base::sys::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                            STATX_TYPE | STATX_CTIME);
}

// The folder's own listing is read to its end before any subfolder is
// entered, so only one listing buffer is alive at a time however deep the
// tree goes; folders are entered through openat2, never leaving the disk.
bool folder_changed(int folder, int allowance, timespec reference) {
    std::vector<std::string> folders;
    std::string name;
    bool changed = false;
    auto listed = base::for_each_entry(folder, [&](std::string_view entry, unsigned char type) {
        name.assign(entry);
        if (type == DT_DIR) {
            folders.push_back(name);
            return true;
        }
        auto status = status_by_name(folder, name);
        if (status && type == DT_UNKNOWN && S_ISDIR(status->stx_mode)) {
            folders.push_back(name);
            return true;
        }
        if (status && mount_root(*status)) return true;  // a mount point is not the disk's
        changed = changed_status(status, reference);
        return !changed;
    });
    if (!listed || changed) return true;
    for (const std::string& sub : folders) {
        auto opened = base::sys::openat2(folder, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kInsideDisk);
        if (!opened) {
            int err = opened.error().code;
            if (err == EXDEV || vanished(err)) continue;  // a mount point, or gone meanwhile
            return true;
        }
        if (entry_changed(opened->get(), reference)) return true;
        if (allowance > 0 && folder_changed(opened->get(), allowance - 1, reference)) return true;
    }
    return false;
}

}  // namespace

bool changed_since(int root, timespec reference) {
    if (entry_changed(root, reference)) return true;
    auto listing = base::sys::open_at(root, ".", O_RDONLY | O_DIRECTORY);  // a position of its own
    if (!listing) return true;
    return folder_changed(listing->get(), kDepthAllowance, reference);
}

SaveReference reference_after_writes() {
    // The watch first: a clock set after it moves the generation, and the
    // next save then trusts no time.
    ClockCheck clock = clock_watch().check();
    timespec written;
    ::clock_gettime(CLOCK_REALTIME, &written);
    timespec now;
    for (int waited = 0; waited < 1000; ++waited) {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > written.tv_sec || (now.tv_sec == written.tv_sec && now.tv_nsec > written.tv_nsec))
            return SaveReference{clock.watched, clock.generation, now};
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return SaveReference{false, 0, now};
}

}  // namespace volimod
