#include "daemon/disks/change_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <vector>

#include "base/fd.h"
#include "base/sys.h"

namespace volimod {

namespace {

// Every kind of change a copy of the disk could show. Reads and opens are
// left out: they change nothing a copy holds, and would cost every read.
constexpr uint64_t kChanges = FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_CREATE | FAN_DELETE |
                             FAN_DELETE_SELF | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MOVE_SELF | FAN_ONDIR;

// Logs of disks long gone are dropped first once there are this many; a
// dropped log only sends its disk's next save back to the walk.
constexpr size_t kMostLogs = 256;

// The file system's ID as statfs and the group's events give it.
struct FsId {
    int val[2] = {0, 0};

    bool operator==(const FsId&) const = default;
};

struct Log {
    uint64_t mount = 0;  // the unique mount ID, never given twice
    uint64_t device = 0;
    FsId fsid;
    uint64_t number = 0;
    uint64_t seen = 0;
    bool changed = false;  // by the events read in this drain
};

// One fanotify group watches every disk, each with a mark on its file
// system: the kernel lets all of root's programs together have only a few
// groups (fs.fanotify.max_user_groups), and users choose how many disks
// they keep. Events are told apart by the ID of the file system they come
// from. The group's queue is shared too: when it overflows, no one knows
// which disk changed, so every disk did.
struct Logs {
    std::mutex mutex;
    base::Fd group;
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
    FsId fsid;
};

// The classic mount ID is given again to later mounts, so a disk is only
// watched where the kernel tells the unique one; and only where its file
// system has an ID, by which its events are known.
std::optional<Identity> identity_of(int root) {
    auto status = base::sys::statx(root, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE);
    if (!status || !(status->stx_mask & STATX_MNT_ID_UNIQUE)) return std::nullopt;
    auto fs = base::sys::fstatfs(root);
    if (!fs) return std::nullopt;
    FsId fsid{{fs->f_fsid.__val[0], fs->f_fsid.__val[1]}};
    if (fsid == FsId{}) return std::nullopt;
    return Identity{status->stx_mnt_id, ::makedev(status->stx_dev_major, status->stx_dev_minor), fsid};
}

// The group reports file handles rather than open files: no descriptor is
// made for an event, creations, removals and renames can be reported, and
// each event names its file system.
base::Fd open_group() {
    return base::Fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID,
                                    O_RDONLY | O_CLOEXEC | O_LARGEFILE));
}

// "." below the root's handle: an O_PATH handle alone is not taken.
bool set_mark(int group, int root, unsigned int how) {
    return ::fanotify_mark(group, how | FAN_MARK_FILESYSTEM, kChanges, root, ".") == 0;
}

bool is_file_id(uint8_t type) {
    return type == FAN_EVENT_INFO_TYPE_FID || type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
           type == FAN_EVENT_INFO_TYPE_DFID || type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
           type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
}

// Marks the logs the event belongs to. An event that names no file system
// (an overflow of the queue is one) belongs to every log; one of a file
// system no longer logged (its mark is being removed) to none.
void take_event(const fanotify_event_metadata& event, std::vector<Log>& list) {
    bool named = false;
    const char* at = reinterpret_cast<const char*>(&event) + event.metadata_len;
    const char* end = reinterpret_cast<const char*>(&event) + event.event_len;
    while (end - at >= static_cast<std::ptrdiff_t>(sizeof(fanotify_event_info_header))) {
        fanotify_event_info_header header;
        std::memcpy(&header, at, sizeof header);
        if (header.len < sizeof header || header.len > end - at) break;
        if (is_file_id(header.info_type) && header.len >= sizeof(fanotify_event_info_fid)) {
            fanotify_event_info_fid info;
            std::memcpy(&info, at, sizeof info);
            FsId fsid{{info.fsid.val[0], info.fsid.val[1]}};
            named = true;
            for (Log& log : list)
                if (log.fsid == fsid) log.changed = true;
        }
        at += header.len;
    }
    if (!named)
        for (Log& log : list) log.changed = true;
}

// Reads the queue empty, counting a change for each log that had one.
// False when the group can no longer be read.
bool drain(int group, std::vector<Log>& list) {
    alignas(fanotify_event_metadata) char buffer[16384];
    for (Log& log : list) log.changed = false;
    bool readable = true;
    while (readable) {
        auto read = base::sys::read_some(group, buffer, sizeof buffer);
        if (!read && read.error().code == EAGAIN) break;
        if (!read || *read == 0) {
            readable = false;
            break;
        }
        auto got = static_cast<ssize_t>(*read);
        auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            // Events of this group carry no descriptor; one that did is closed.
            if (event->fd >= 0) ::close(event->fd);
            take_event(*event, list);
        }
    }
    for (Log& log : list)
        if (log.changed) ++log.seen;
    return readable;
}

// A group that cannot be read any more takes every log with it: each disk's
// next save goes back to the walk, and the next look starts a new group.
void drop_group(Logs& all) {
    all.group = base::Fd();
    all.logs.clear();
}

}  // namespace

std::optional<ChangeMark> mark_changes(int root) {
    auto identity = identity_of(root);
    if (!identity) return std::nullopt;
    Logs& all = logs();
    std::lock_guard lock(all.mutex);
    if (!all.group) {
        all.logs.clear();
        all.group = open_group();
        if (!all.group) return std::nullopt;
    }
    if (!drain(all.group.get(), all.logs)) {
        drop_group(all);
        return std::nullopt;
    }
    auto& list = all.logs;
    for (const Log& log : list)
        if (log.mount == identity->mount && log.device == identity->device) return ChangeMark{log.number, log.seen};
    // A new log. One of the same device or file system belonged to a file
    // system that is gone (a device number is given again only once its file
    // system is), or to another mount of this one, whose log ends here.
    std::erase_if(list, [&](const Log& log) { return log.device == identity->device || log.fsid == identity->fsid; });
    if (list.size() >= kMostLogs) list.erase(list.begin());
    if (!set_mark(all.group.get(), root, FAN_MARK_ADD)) return std::nullopt;
    list.push_back(Log{identity->mount, identity->device, identity->fsid, all.next_number++, 0, false});
    return ChangeMark{list.back().number, 0};
}

void forget_changes(int root) {
    auto identity = identity_of(root);
    if (!identity) return;
    Logs& all = logs();
    std::lock_guard lock(all.mutex);
    auto gone = std::erase_if(all.logs, [&](const Log& log) {
        return log.mount == identity->mount && log.device == identity->device;
    });
    // The file system's mark goes with its log, so that a disk no longer
    // watched queues nothing; the kernel drops it anyway once the file
    // system is gone.
    if (gone != 0 && all.group) (void)set_mark(all.group.get(), root, FAN_MARK_REMOVE);
}

}  // namespace volimod
