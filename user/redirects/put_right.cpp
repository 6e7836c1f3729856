// Putting the links right after disks moved, vanished or came back.
#include <sys/stat.h>

#include <fmt/format.h>

#include "user/places.h"
#include "user/redirects/disk_folder.h"
#include "user/redirects/link.h"
#include "user/redirects/redirects.h"
#include "user/redirects/safe_path.h"

namespace user {

namespace {

// Uses lstat, so a lock file that is itself a symbolic link still counts. put_right returns
// without locking only when the unlocked load is empty and this file is absent.
bool lock_file_exists() {
    struct stat st{};
    return ::lstat(redirects_lock_file().c_str(), &st) == 0;
}

// Returns the first disk of the status that the entry belongs to (matching keys, else the same
// mount point), or null. The pointer points into `status` and is valid only while it lives.
const protocol::Disk* disk_of(const Redirect& entry, const protocol::Status& status) {
    for (const protocol::Disk& disk : status.disks)
        if (belongs_to(entry, disk)) return &disk;
    return nullptr;
}

// Same search over the startup disks. A match here with no live disk means the disk is away but
// will be made again.
const protocol::StartupDisk* startup_of(const Redirect& entry, const protocol::Status& status) {
    for (const protocol::StartupDisk& disk : status.startup)
        if (belongs_to(entry, disk)) return &disk;
    return nullptr;
}

// True when at least one startup disk that is being made now (`making` set) has an entry of the
// list. With no entries or no such disk it is false.
bool pending_in(const std::vector<Redirect>& entries, const protocol::Status& status) {
    for (const protocol::StartupDisk& disk : status.startup) {
        if (!disk.making) continue;
        for (const Redirect& entry : entries)
            if (belongs_to(entry, disk)) return true;
    }
    return false;
}

// Holds the list, one status snapshot and the caller's problem list by reference, so all three
// must outlive it. It changes `list_.entries` and saves it, and only appends to `problems_`.
class Fixer {
public:
    Fixer(RedirectList& list, const protocol::Status& status, std::vector<std::string>& problems)
        : list_(list), status_(status), problems_(problems) {}

    // A live disk takes precedence over a startup record. If it has the same mount point the entry
    // is remade, otherwise it is followed. A startup record alone leads to keep_if_safe. Neither
    // means the disk is gone for good, so the folder is put back. A failed removal is only
    // reported, and the entry stays for the next run.
    void fix(const Redirect& entry) {
        if (const protocol::Disk* disk = disk_of(entry, status_)) {
            if (disk->mount_point == entry.disk) remake(entry, *disk);
            else follow(entry, *disk);
        } else if (startup_of(entry, status_)) {
            keep_if_safe(entry);
        } else if (auto removed = remove_redirect(list_, entry); !removed) {
            problem(removed.error().message);
        }
    }

private:
    void problem(std::string message) { problems_.push_back(std::move(message)); }

    // The disk is where it was, maybe made again empty.
    void remake(const Redirect& entry, const protocol::Disk& disk) {
        auto made = make_disk_folder(disk.mount_point, disk.id, entry.on_disk);
        // If the folder on the disk cannot be made, the link is taken away rather than left
        // leading to a folder that may not be the user's.
        if (!made) return unlink_unsure(entry, made.error().message);
        link_if_nothing(entry.folder, *made);
    }

    // The folder the link leads to is no longer sure to be the user's own
    // (on a disk of another user's, its owner may have put theirs in its
    // place): programs must not go on writing through the link.
    void unlink_unsure(const Redirect& entry, std::string message) {
        problem(std::move(message));
        // Only a link that still leads to the recorded target is removed. Whatever else stands at
        // the folder is left alone.
        if (!is_link_to(entry.folder, entry.link_target())) return;
        if (auto removed = remove_link(entry.folder); !removed)
            problem(fmt::format("{} cannot be removed: {}", shown_path(entry.folder),
                                removed.error().without_context()));
    }

    void link_if_nothing(const std::string& folder, const std::string& target) {
        auto found = look_at(folder);
        // Only an empty place gets a link. An existing link, folder or file is kept, so a link
        // removed earlier is made again only once nothing is there.
        if (!found) return problem(found.error().message);
        if (*found != Found::nothing) return;
        if (auto linked = make_link(folder, target); !linked)
            problem(fmt::format("{} cannot lead to the disk: {}", shown_path(folder),
                                linked.error().without_context()));
    }

    // The disk got a new name or folder: the link follows it.
    void follow(const Redirect& entry, const protocol::Disk& disk) {
        auto made = make_disk_folder(disk.mount_point, disk.id, entry.on_disk);
        if (!made) return unlink_unsure(entry, made.error().message);
        // Taken from `entry`, a copy that is not changed when the list entry is. It therefore
        // keeps the old mount point for the rollbacks below.
        const std::string old_target = entry.link_target();
        // Records whether the link was the one this entry made, so the rollbacks recreate only a
        // link that was removed here.
        bool relinked = is_link_to(entry.folder, old_target);
        if (relinked) {
            auto moved = remove_link(entry.folder);
            // The new link is tried only after the old one is gone. On any failure the old link is
            // tried again (its result ignored), so the folder goes on leading where it did.
            if (moved) moved = make_link(entry.folder, *made);
            if (!moved) {
                (void)make_link(entry.folder, old_target);
                return problem(fmt::format("{} cannot lead to the disk's new folder: {}", shown_path(entry.folder),
                                           moved.error().without_context()));
            }
        }
        auto at = std::ranges::find(list_.entries, entry);
        // With no equal entry in the list nothing is saved, even if the link was already moved.
        if (at == list_.entries.end()) return;
        // Storing the new mount point makes the next run find the same mount point and take the
        // remake path.
        at->disk = disk.mount_point;
        if (auto saved = save_redirects(list_); !saved) {
            // A failed save restores the entry in memory and, if the link was moved, the old link.
            // Memory, file and link then agree again.
            at->disk = entry.disk;
            if (relinked && remove_link(entry.folder)) (void)make_link(entry.folder, old_target);
            return problem(fmt::format("the list of folders cannot be saved: {}", saved.error().without_context()));
        }
        // Makes the link when it was not moved above and the place is empty.
        link_if_nothing(entry.folder, *made);
    }

    // The startup disk is away and will be made again: a dangling link may
    // stay only where no one else can put the folder it names.
    void keep_if_safe(const Redirect& entry) {
        bool disk_there = false;
        // True when a disk that is not this entry's now sits at its old mount point, so the
        // dangling link would lead into that disk.
        for (const protocol::Disk& disk : status_.disks) disk_there = disk_there || disk.mount_point == entry.disk;
        // The link stays only when no other disk holds the old mount point and only root or the
        // user could make its target. Otherwise it is removed if it is still ours.
        if (!disk_there && is_safe_path(entry.link_target(), context())) return;
        if (!is_link_to(entry.folder, entry.link_target())) return;
        if (auto removed = remove_link(entry.folder); !removed)
            problem(fmt::format("{} cannot be removed: {}", shown_path(entry.folder),
                                removed.error().without_context()));
    }

    // Built on first use and then reused, so /proc/self/mountinfo is read only when some entry
    // needs it, and at most once.
    const SafePathContext& context() {
        if (!context_) context_ = current_safe_path_context();
        return *context_;
    }

    RedirectList& list_;
    const protocol::Status& status_;
    std::vector<std::string>& problems_;
    std::optional<SafePathContext> context_;
};

}  // namespace

PutRightReport put_right(const StatusSource& status) {
    PutRightReport report;
    RedirectList list = load_redirects();
    // The unlocked look avoids taking the locks when there is nothing to do. For example, an empty
    // list with no lock file gives an empty report, and status is never asked.
    if (list.entries.empty() && !lock_file_exists()) return report;
    auto lock = lock_and_reload(list);
    if (!lock) {
        report.problems.push_back(lock.error().message);
        return report;
    }
    // The reload under the locks may find the list emptied by another process.
    if (list.entries.empty()) return report;
    auto now = status();
    if (!now) {
        report.problems.push_back(now.error().message);
        return report;
    }
    // Worked out before any fix, from the entries as they stood under the lock.
    report.pending = pending_in(list.entries, *now);
    Fixer fixer(list, *now, report.problems);
    // The loop walks a copy, because fixes erase entries from `list.entries` and change them. Each
    // `entry` passed in keeps its original values.
    const std::vector<Redirect> entries = list.entries;
    for (const Redirect& entry : entries) fixer.fix(entry);
    return report;
}

}  // namespace user
