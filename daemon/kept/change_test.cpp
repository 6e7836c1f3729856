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

namespace daemon {

namespace {

constexpr int depth_allowance = 256;
constexpr uint64_t inside_disk = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

bool at_or_after(const statx_timestamp& time, timespec reference) {
    if (time.tv_sec != reference.tv_sec) return time.tv_sec > reference.tv_sec;
    return static_cast<long>(time.tv_nsec) >= reference.tv_nsec;
}

// The names of a folder, read through a fresh handle of it; none when it
// cannot be listed.
std::optional<std::vector<std::string>> list(int folder) {
    auto fresh = base::sys::open_at(folder, ".", O_RDONLY | O_DIRECTORY);
    if (!fresh) return std::nullopt;
    std::vector<std::string> names;
    auto listed = base::for_each_entry(fresh->get(), [&](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return true;
    });
    if (!listed) return std::nullopt;
    return names;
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
        auto opened = base::sys::openat2(folder, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, inside_disk);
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

// The "maps" text of the first thread of the process that can be read;
// none when no thread could be read, an error when one could not be read
// for another reason than being gone.
base::Result<std::optional<std::string>> first_maps(const std::string& process) {
    auto tasks = base::sys::open_at(AT_FDCWD, (process + "/task").c_str(), O_RDONLY | O_DIRECTORY);
    if (!tasks) {
        if (tasks.error().code == ENOENT || tasks.error().code == ESRCH) return std::nullopt;
        return std::unexpected(tasks.error());
    }
    auto names = list(tasks->get());
    if (!names) return base::fail("the threads cannot be listed");
    for (const std::string& thread : *names) {
        auto text = base::sys::read_file((process + "/task/" + thread + "/maps").c_str());
        if (text) return std::optional<std::string>(std::move(*text));
        if (text.error().code != ENOENT && text.error().code != ESRCH) return std::unexpected(text.error());
    }
    return std::nullopt;
}

// Field `n` of a line split at single spaces, or none.
std::optional<std::string_view> field_of(std::string_view line, int n) {
    for (int i = 0; i < n; ++i) {
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        line.remove_prefix(space + 1);
    }
    return line.substr(0, line.find(' '));
}

// A line of "maps" reads: address, permissions, offset, device, inode, path.
bool maps_shared(std::string_view maps, const std::string& device) {
    while (!maps.empty()) {
        size_t end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
        auto permissions = field_of(line, 1);
        auto dev = field_of(line, 3);
        if (permissions && dev && permissions->size() >= 4 && (*permissions)[3] == 's' && *dev == device)
            return true;
    }
    return false;
}

// Threads: from /proc/PID/status; none when the process is gone.
std::optional<long> thread_count(const std::string& process) {
    auto status = base::sys::read_file((process + "/status").c_str());
    if (!status) return std::nullopt;
    auto at = status->find("\nThreads:");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(status->c_str() + at + 9, nullptr, 10);
}

}  // namespace

bool changed_since(int root, timespec reference) {
    if (entry_changed(root, reference)) return true;
    auto listing = base::sys::open_at(root, ".", O_RDONLY | O_DIRECTORY);  // a position of its own
    if (!listing) return true;
    return folder_changed(listing->get(), depth_allowance, reference);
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

bool look_for_shared_maps(DiskDevice disk) {
    std::string device = disk.text();
    std::string own = std::to_string(::getpid());
    auto proc = base::sys::open_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
    if (!proc) return true;
    auto names = list(proc->get());
    if (!names) return true;
    for (const std::string& name : *names) {
        if (name.find_first_not_of("0123456789") != std::string::npos || name == own) continue;
        std::string process = "/proc/" + name;
        auto maps = first_maps(process);
        if (!maps) return true;
        if (!*maps) {
            // No thread could be read: gone, or between threads. A process
            // with several threads is looked at once more.
            auto threads = thread_count(process);
            if (!threads || *threads < 2) continue;
            maps = first_maps(process);
            if (!maps || !*maps) return true;
        }
        if (maps_shared(**maps, device)) return true;
    }
    return false;
}

bool mapped_shared(DiskDevice disk) {
    auto answer = guarded_look([disk] { return look_for_shared_maps(disk); });
    return !answer || *answer;
}

}  // namespace daemon
