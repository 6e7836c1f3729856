#include "daemon/kept/change_log.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"

namespace daemon {

namespace {

// Every kind of change a copy of the disk could show. Reads and opens are
// left out: they change nothing a copy holds, and would cost every read.
constexpr uint64_t changes = FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_CREATE | FAN_DELETE |
                             FAN_DELETE_SELF | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MOVE_SELF | FAN_ONDIR;

// Logs of disks long gone are dropped first once there are this many; a
// dropped log only sends its disk's next save back to the walk.
constexpr size_t most_logs = 256;

struct Log {
    uint64_t mount = 0;  // the unique mount ID, never given twice
    uint64_t device = 0;
    base::Fd group;
    uint64_t number = 0;
    uint64_t seen = 0;
};

struct Logs {
    std::mutex mutex;
    std::vector<Log> logs;
    uint64_t next_number = 1;
};

Logs& logs() {
    static Logs* all = new Logs;  // used by threads that may outlive static destruction
    return *all;
}

struct Identity {
    uint64_t mount = 0;
    uint64_t device = 0;
};

// The classic mount ID is given again to later mounts, so a disk is only
// watched where the kernel tells the unique one.
std::optional<Identity> identity_of(int root) {
    auto status = base::sys::statx(root, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE);
    if (!status || !(status->stx_mask & STATX_MNT_ID_UNIQUE)) return std::nullopt;
    return Identity{status->stx_mnt_id, ::makedev(status->stx_dev_major, status->stx_dev_minor)};
}

// The group reports file handles rather than open files: no descriptor is
// made for an event, and creations, removals and renames can be reported.
std::optional<Log> start_log(int root, Identity identity, uint64_t number) {
    base::Fd group(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID,
                                   O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (!group) return std::nullopt;
    // "." below the root's handle: an O_PATH handle alone is not taken.
    if (::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, changes, root, ".") < 0)
        return std::nullopt;
    return Log{identity.mount, identity.device, std::move(group), number, 0};
}

// Reads the queue empty. True when it held anything (an overflow is a
// change too); none when the group can no longer be read.
std::optional<bool> drain(int group) {
    alignas(fanotify_event_metadata) char buffer[16384];
    bool any = false;
    while (true) {
        ssize_t got = ::read(group, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return any;
        if (got <= 0) return std::nullopt;
        any = true;
        // Events of this group carry no descriptor; one that did is closed.
        auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left))
            if (event->fd >= 0) ::close(event->fd);
    }
}

}  // namespace

std::optional<ChangeMark> mark_changes(int root) {
    auto identity = identity_of(root);
    if (!identity) return std::nullopt;
    Logs& all = logs();
    std::lock_guard lock(all.mutex);
    auto& list = all.logs;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->mount != identity->mount || it->device != identity->device) continue;
        auto any = drain(it->group.get());
        if (!any) {
            list.erase(it);
            return std::nullopt;
        }
        if (*any) ++it->seen;
        return ChangeMark{it->number, it->seen};
    }
    // A new log. One of the same device belonged to a file system that is
    // gone (a device number is given again only once its file system is).
    std::erase_if(list, [&](const Log& log) { return log.device == identity->device; });
    if (list.size() >= most_logs) list.erase(list.begin());
    auto log = start_log(root, *identity, all.next_number++);
    if (!log) return std::nullopt;
    list.push_back(std::move(*log));
    return ChangeMark{list.back().number, 0};
}

void forget_changes(int root) {
    auto identity = identity_of(root);
    if (!identity) return;
    Logs& all = logs();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.logs,
                  [&](const Log& log) { return log.mount == identity->mount && log.device == identity->device; });
}

}  // namespace daemon
