#include "daemon/changes.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <set>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"

namespace daemon {

namespace {

constexpr int depth_allowance = 256;
constexpr uint64_t inside_disk = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

bool at_or_after(const statx_timestamp& time, timespec reference) {
    if (time.tv_sec != reference.tv_sec) return time.tv_sec > reference.tv_sec;
    return static_cast<long>(time.tv_nsec) >= reference.tv_nsec;
}

// Whether the entry open at `fd` changed; a status that cannot be read
// counts as a change.
bool entry_changed(int fd, timespec reference) {
    auto status = base::sys::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS);
    if (!status) return true;
    return at_or_after(status->stx_mtime, reference) || at_or_after(status->stx_ctime, reference);
}

bool vanished(int err) { return err == ENOENT || err == ENXIO || err == ENOTDIR || err == ELOOP; }

struct Listed {
    std::string name;
    bool directory = false;
};

// The names of a folder, read through a fresh handle of it; none when it
// cannot be listed.
std::optional<std::vector<Listed>> list(int folder) {
    auto fresh = base::sys::open_at(folder, ".", O_RDONLY | O_DIRECTORY);
    if (!fresh) return std::nullopt;
    DIR* listing = ::fdopendir(fresh->release());
    if (!listing) return std::nullopt;
    std::vector<Listed> names;
    std::set<std::string> seen;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && seen.insert(name).second)
            names.push_back({name, entry->d_type == DT_DIR});
        errno = 0;
    }
    bool failed = errno != 0;
    ::closedir(listing);
    if (failed) return std::nullopt;
    return names;
}

bool folder_changed(int folder, int allowance, timespec reference) {
    auto names = list(folder);
    if (!names) return true;
    for (const Listed& entry : *names) {
        uint64_t flags = O_NOFOLLOW | (entry.directory ? O_RDONLY | O_DIRECTORY : O_PATH);
        auto opened = base::sys::openat2(folder, entry.name.c_str(), flags, 0, inside_disk);
        if (!opened) {
            int err = opened.error().code;
            if (err == EXDEV) continue;  // a mount point is not the disk's
            if (entry.directory && vanished(err)) continue;
            return true;
        }
        if (entry_changed(opened->get(), reference)) return true;
        if (entry.directory && allowance > 0 && folder_changed(opened->get(), allowance - 1, reference))
            return true;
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
    for (const Listed& thread : *names) {
        auto text = base::sys::read_file((process + "/task/" + thread.name + "/maps").c_str());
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
    return folder_changed(root, depth_allowance, reference);
}

bool look_for_shared_maps(DiskDevice disk) {
    std::string device = disk.text();
    std::string own = std::to_string(::getpid());
    auto proc = base::sys::open_at(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
    if (!proc) return true;
    auto names = list(proc->get());
    if (!names) return true;
    for (const Listed& entry : *names) {
        if (entry.name.find_first_not_of("0123456789") != std::string::npos || entry.name == own) continue;
        std::string process = "/proc/" + entry.name;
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
