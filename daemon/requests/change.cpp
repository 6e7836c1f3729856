/*
 * Carries out requests that change a RAM disk that already exists: rename, its folder list, its
 * seed, whether it is a startup disk, whether its files are kept, its size, and making its folders
 * now. Most steps take the registry lock, refresh the mount table, find the disk again by id and
 * device, act, and answer with `status_of`. A rename runs in three phases: admitted under the lock
 * with a `being_made` ticket reserving the new folder, mounted without the lock, then committed
 * under the lock by swapping the disk's record. Entry changes keep a copy of the old list so a
 * failed save can restore it. `configure_disk` applies a request's changes in a fixed order,
 * holding the disk's copies lock when it must.
 */
#include "daemon/requests/change.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include "base/ascii.h"
#include "base/file_system_space.h"
#include "base/path_components.h"
#include "base/sys.h"
#include "daemon/disks/change_log.h"
#include "daemon/disks/inode_limit.h"
#include "daemon/disks/look_alikes.h"
#include "daemon/disks/make.h"
#include "daemon/disks/places.h"
#include "daemon/disks/seed.h"
#include "daemon/requests/startup_remove.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;

// Resolve flags for `openat2` that make opening a path fail if any step of it is a symbolic link
// or a /proc style magic link.
constexpr uint64_t kResolveNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Takes the registry lock itself, so it is called after a step that released it; it refreshes the
// mount table and finds the disk again, so the status shows the disk as it is after the change.
Decision<protocol::Disk> status_now(Daemon& daemon, uint64_t id, uint64_t device, uint32_t requester) {
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    const MatchedDisk* disk = TRY(refind_disk(daemon.disks, refreshed, requester, id, device));
    return status_of(daemon, *disk, requester);
}

// Lazily unmounts the mount held open as `mount`, reached through its /proc/self/fd path; the
// result is ignored, as it is only used to undo or drop mounts.
void detach(int mount) { (void)base::sys::umount2(fmt::format("/proc/self/fd/{}", mount).c_str(), MNT_DETACH); }

// Sets a root's attribute, or removes it when there is no value.
base::Result<void> put_attribute(int root, const char* name, const std::optional<std::string>& value) {
    // The attribute is set on a readable handle opened from the root, not on the root handle
    // itself. Removing an attribute that is already absent (ENODATA) counts as success, so
    // clearing twice is harmless.
    auto readable = TRY(open_root_for_reading(root));
    if (value) {
        if (::fsetxattr(readable.get(), name, value->data(), value->size(), 0) < 0) return base::fail_errno();
    } else if (::fremovexattr(readable.get(), name) < 0 && errno != ENODATA) {
        return base::fail_errno();
    }
    return {};
}

// Refuses with NameTaken when `name` would clash with, in order: another mounted disk of the same
// owner, compared ignoring ASCII case; a disk being made by that owner or in the same parent
// folder; another user's entry for a shared startup disk; one of the owner's entries whose place
// is `new_folder`. Last, the disk's own entry under the new name goes through `check_conflicts`.
Decision<void> names_free_for_rename(const Daemon& daemon, const Refreshed& refreshed, const MatchedDisk& disk,
                                     const std::string& parent, const std::string& name,
                                     const std::string& new_folder) {
    const Registry& registry = daemon.disks;
    uint32_t owner = registry.disks[disk.index].owner;
    for (const MatchedDisk& other : refreshed.disks) {
        if (other.index == disk.index || registry.disks[other.index].owner != owner) continue;
        if (base::equal_ignoring_ascii_case(disk_name_of(other.entry.mount_point), name))
            return refuse(problem::NameTaken{name});
    }
    for (const DiskBeingMade& making : registry.being_made) {
        // The folder is split at its last component: the parent and the name of the disk being
        // made.
        auto [making_parent, making_name] = base::split_last(making.folder, "");
        if ((making.owner == owner || same_path(making_parent, parent)) &&
            base::equal_ignoring_ascii_case(lossy_utf8(making_name), name))
            return refuse(problem::NameTaken{name});
    }
    auto own = entry_of_disk(daemon, disk);
    std::string media = media_root();
    std::string owner_name = registry.disks[disk.index].owner_name;
    // Other users' startup disks open to all come back in the shared folder,
    // where their owners' links lead: their names stay taken while they are away.
    bool shared = same_path(parent, shared_folder());
    for (size_t i = 0; i < daemon.entries.size(); ++i) {
        const Entry& entry = daemon.entries[i];
        // The disk's own entry is skipped here; it is checked under its new name below.
        if (own == i) continue;
        if (entry.owner != owner) {
            bool comes_back_here = shared && entry.spec.access == protocol::Access::all && !entry.spec.folder;
            if (comes_back_here && base::equal_ignoring_ascii_case(trim_unicode(entry.spec.name), name))
                return refuse(problem::NameTaken{name});
            continue;
        }
        // Every other entry of the same owner is refused if its place, worked out with the owner's
        // name and the media root, is the new folder.
        if (same_path(place_of(entry, owner_name, media), new_folder)) return refuse(problem::NameTaken{name});
    }
    if (own) {
        Entry renamed = daemon.entries[*own];
        renamed.spec.name = name;
        // `own` is passed so the renamed entry is not compared against its old self.
        TRY(check_conflicts(daemon.entries, renamed, own));
    }
    return {};
}

// Under the lock: the owner's entries follow the disk to its new place.
Decision<void> rebase_entries(Daemon& daemon, std::optional<size_t> own, uint32_t owner, const std::string& name,
                              const std::string& old_place, const std::string& new_place) {
    // `before` is the copy that a refusal or a failed save puts back, so the entry list never
    // stays half changed.
    std::vector<Entry> before = daemon.entries;
    if (own) daemon.entries[*own].spec.name = name;
    for (Entry& entry : daemon.entries) {
        if (entry.owner != owner) continue;
        // Folder and seed paths of the owner's entries that lie under the old place move with it;
        // paths elsewhere are left as they are, as `rebased` yields nothing for them.
        if (entry.spec.folder)
            if (auto moved = rebased(*entry.spec.folder, old_place, new_place)) entry.spec.folder = *moved;
        if (entry.spec.seed)
            if (auto moved = rebased(*entry.spec.seed, old_place, new_place)) entry.spec.seed = *moved;
    }
    std::string media = media_root();
    // Two of the owner's entries must not end up at one place. They share
    // the owner's folder, so any name for it compares them alike.
    for (size_t a = 0; a < daemon.entries.size(); ++a)
        for (size_t b = a + 1; b < daemon.entries.size(); ++b) {
            const Entry &x = daemon.entries[a], &y = daemon.entries[b];
            if (x.owner != owner || y.owner != owner) continue;
            if (same_path(place_of(x, "u", media), place_of(y, "u", media))) {
                // The earlier list is put back before the refusal, so no moved paths are left
                // behind.
                daemon.entries = std::move(before);
                return refuse(problem::NameTaken{name});
            }
        }
    // `save_entries_or_undo` is handed the earlier list so the change can be rolled back if the
    // save fails.
    return save_entries_or_undo(daemon, std::move(before));
}

// Under the lock: seeds pointing into the old place now point into the new.
void rebase_seeds(Daemon& daemon, const Refreshed& refreshed, const std::string& old_place,
                  const std::string& new_place) {
    // Seeds live in two places: disks still being made hold theirs in memory, and mounted disks
    // hold theirs in an attribute on their root. Both are moved from the old place to the new.
    for (DiskBeingMade& making : daemon.disks.being_made)
        if (making.seed)
            if (auto moved = rebased(*making.seed, old_place, new_place)) making.seed = *moved;
    for (const MatchedDisk& disk : refreshed.disks) {
        int root = daemon.disks.disks[disk.index].root.get();
        auto readable = open_root_for_reading(root);
        // A disk whose root cannot be opened or that has no seed attribute is skipped; a failing
        // `fsetxattr` is ignored too.
        if (!readable) continue;
        auto seed = read_text_attribute(readable->get(), kSeedAttribute);
        if (!seed) continue;
        if (auto moved = rebased(*seed, old_place, new_place))
            (void)::fsetxattr(readable->get(), kSeedAttribute, moved->data(), moved->size(), 0);
    }
}

// What the admit phase hands to the mount and commit phases. A default value is returned when the
// name does not change, and then no ticket is taken.
struct RenameAdmitted {
    FoundDisk found;
    std::string old_place, parent, name, new_folder;
    uint64_t ticket = 0;
};

// Runs under the lock. When the disk already has the requested name, `unchanged` is set to its
// status and an empty `RenameAdmitted` is returned, so the caller must check `unchanged` first.
Decision<RenameAdmitted> admit_rename(Daemon& daemon, uint64_t id, uint64_t device, const std::string& name,
                                      uint32_t requester, std::optional<protocol::Disk>& unchanged) {
    std::lock_guard lock(daemon.registry);
    Registry& registry = daemon.disks;
    Refreshed refreshed = TRY(refresh_disks(registry));
    const MatchedDisk* disk = TRY(refind_disk(registry, refreshed, requester, id, device));
    protocol::Disk status = status_of(daemon, *disk, requester);
    if (status.name == name) {
        unchanged = status;
        return RenameAdmitted{};
    }
    // A disk named after the folder it is mounted at cannot be renamed.
    if (registry.disks[disk->index].at_folder) return refuse(problem::NamedAsFolder{});
    // A disk with another disk being made inside it, or with mounts inside it, is refused.
    bool making_inside = std::any_of(registry.being_made.begin(), registry.being_made.end(),
                                     [&](const DiskBeingMade& m) { return m.holder_mount == disk->entry.mount_id; });
    if (making_inside || has_mounts_inside(refreshed.table_text, disk->entry.mount_id))
        return refuse(problem::MountsInside{});
    RenameAdmitted admitted;
    admitted.old_place = disk->entry.mount_point;
    auto [parent, old_name] = base::split_last(admitted.old_place, "");
    // A mount point with no parent or no last name, such as "/", is refused.
    if (parent.empty() || old_name.empty()) return refuse_failed("the disk is at no folder");
    admitted.parent = parent;
    admitted.name = name;
    // For example, parent "/media/ann" and name "Work" give "/media/ann/Work"; parent "/" gives
    // "/Work", without a doubled slash.
    admitted.new_folder = parent == "/" ? "/" + name : parent + "/" + name;
    TRY(names_free_for_rename(daemon, refreshed, *disk, parent, name, admitted.new_folder));
    TRY(check_look_alike(name, names_there(registry, refreshed, disk->index)));
    // The found disk keeps an open root handle, which the mount phase clones once the lock is
    // released.
    admitted.found = TRY(note_disk(registry, *disk));
    // The new folder is reserved in `being_made` under a fresh ticket, so renames and makes
    // running meanwhile see the name as taken. `rename_disk` drops the ticket on every path after
    // the mount phase.
    admitted.ticket = registry.next_ticket++;
    const DiskRecord& record = registry.disks[disk->index];
    registry.being_made.push_back(DiskBeingMade{admitted.new_folder, std::nullopt, admitted.ticket,
                                                status.size, disk->entry.parent_id, record.owner});
    return admitted;
}

// Without the lock: the disk's file system mounted a second time at the new
// folder. Gives the new mount's record and the parent folder.
Decision<std::pair<DiskRecord, base::Fd>> mount_at_new_folder(const RenameAdmitted& admitted,
                                                              const std::string& owner_name) {
    // The parent is opened with no link followed at any step and without following a link at its
    // end, so the new folder is made where the path names.
    base::Fd parent = TRY([&]() -> Decision<base::Fd> {
        auto opened = base::sys::openat2(AT_FDCWD, admitted.parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                                         kResolveNoLinks);
        if (!opened) return refuse_failed(opened.error().message);
        return std::move(*opened);
    }());
    base::Fd folder = TRY(make_disk_folder(parent.get(), admitted.name));
    // `OPEN_TREE_CLONE` gives a detached copy of the disk's mount; moved onto the new folder, it
    // shows the same file system there.
    auto clone = base::sys::open_tree(admitted.found.root.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    if (!clone) {
        (void)base::sys::unlinkat(parent.get(), admitted.name.c_str(), AT_REMOVEDIR);
        return refuse_failed(clone.error().message);
    }
    if (auto moved = base::sys::move_mount(clone->get(), "", folder.get(), "",
                                           MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
        !moved) {
        // The folder handle is closed before the folder is removed.
        folder = base::Fd();
        (void)base::sys::unlinkat(parent.get(), admitted.name.c_str(), AT_REMOVEDIR);
        return refuse_failed(moved.error().message);
    }
    // The new mount's id, device, owner and mode are read from the clone; when that fails the
    // clone is detached.
    auto identity = read_mount_identity(clone->get());
    if (!identity) {
        detach(clone->get());
        return refuse_failed(identity.error().message);
    }
    DiskRecord record{owner_name,        identity->id,    identity->mount_id, identity->device,
                      std::move(*clone), identity->owner, identity->mode,     false};
    // The parent handle is returned too: the caller removes the new folder through it on failure
    // and the old folder after success.
    return std::pair{std::move(record), std::move(parent)};
}

// Removes the reservation with this ticket; nothing happens if it is already gone.
void drop_ticket(Registry& registry, uint64_t ticket) {
    std::erase_if(registry.being_made, [&](const DiskBeingMade& m) { return m.ticket == ticket; });
}

}  // namespace

// Name is trimmed and checked before anything else. The lock is released between admitting and
// mounting, so the commit phase checks the disk and its mounts again.
Decision<protocol::Disk> rename_disk(Daemon& daemon, uint64_t id, uint64_t device, const std::string& new_name,
                                     uint32_t requester) {
    std::string name(trim_unicode(new_name));
    TRY(check_name(name));
    std::optional<protocol::Disk> unchanged;
    RenameAdmitted admitted = TRY(admit_rename(daemon, id, device, name, requester, unchanged));
    if (unchanged) return *unchanged;

    std::string owner_name;
    {
        std::lock_guard lock(daemon.registry);
        // The owner's name is looked up by id and device; it stays empty if no record matches.
        for (const DiskRecord& record : daemon.disks.disks)
            if (record.id == id && record.device == device) owner_name = record.owner_name;
    }
    // The mount is made without the lock held.
    auto mounted = mount_at_new_folder(admitted, owner_name);

    std::unique_lock lock(daemon.registry);
    Registry& registry = daemon.disks;
    // The ticket is dropped before any outcome, including a failed mount.
    drop_ticket(registry, admitted.ticket);
    if (!mounted) return std::unexpected(mounted.error());
    auto& [record, parent] = *mounted;
    // Undoes the new mount and its folder and refuses; used for every refusal after the mount was
    // made.
    auto give_up = [&](protocol::Problem problem) -> Decision<protocol::Disk> {
        detach(record.root.get());
        (void)base::sys::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
        return refuse(std::move(problem));
    };
    auto refreshed = refresh_disks(registry);
    if (!refreshed) return give_up(refreshed.error());
    // The old disk is looked up again with requester 0 rather than the caller's requester, as it
    // may have changed while the lock was released.
    auto old = refind_disk(registry, *refreshed, 0, id, device);
    if (!old) return give_up(problem::NoDisk{std::to_string(id)});
    // Mounts made inside the old disk meanwhile still refuse the rename.
    if (has_mounts_inside(refreshed->table_text, (*old)->entry.mount_id)) return give_up(problem::MountsInside{});
    std::string old_place = (*old)->entry.mount_point;
    size_t old_index = (*old)->index;
    uint32_t owner = registry.disks[old_index].owner;
    if (auto rebased_entries = rebase_entries(daemon, entry_of_disk(daemon, **old), owner, name, old_place,
                                              admitted.new_folder);
        !rebased_entries)
        return give_up(rebased_entries.error());

    // Both mounts show one file system: files open on the old one stay open.
    // The old mount's change log goes with it; the next save starts one for
    // the new mount.
    forget_changes(registry.disks[old_index].root.get());
    detach(registry.disks[old_index].root.get());
    registry.disks.erase(registry.disks.begin() + static_cast<std::ptrdiff_t>(old_index));
    uint64_t new_mount = record.mount_id;
    registry.disks.push_back(std::move(record));
    // The mount table is read again after the swap, and seeds pointing into the old place are
    // moved.
    Refreshed now = TRY(refresh_disks(registry));
    rebase_seeds(daemon, now, old_place, admitted.new_folder);
    const MatchedDisk* disk = disk_with_mount_id(now, new_mount);
    std::optional<protocol::Disk> status;
    if (disk) status = status_of(daemon, *disk, requester);
    // The lock is released before the old folder is removed.
    lock.unlock();

    // The old folder, now without a mount, is removed from the parent through the handle kept from
    // the mount phase.
    remove_leftover_folder(parent.get(), base::split_last(old_place, "").second);
    // If the new mount is not found in the refreshed table, the answer is NoDisk with the new
    // name.
    if (!status) return refuse(problem::NoDisk{name});
    return *status;
}

// The folder list is checked and normalized before the lock is taken. Under the lock the entry, if
// any, is updated and saved, and the folders attribute is written; the folders themselves are made
// after the lock is released, through the readable handle kept from it.
Decision<protocol::Disk> set_folders(Daemon& daemon, uint64_t id, uint64_t device,
                                     const std::vector<std::string>& folders, uint32_t requester) {
    std::vector<std::string> normalized = TRY(check_folders_to_make(folders));
    base::Fd readable;
    {
        std::lock_guard lock(daemon.registry);
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        const MatchedDisk* disk = TRY(refind_disk(daemon.disks, refreshed, requester, id, device));
        int root = daemon.disks.disks[disk->index].root.get();
        auto opened = open_root_for_reading(root);
        if (!opened) return refuse_failed(opened.error().message);
        readable = std::move(*opened);
        if (auto index = entry_of_disk(daemon, *disk)) {
            std::vector<Entry> before = daemon.entries;
            daemon.entries[*index].spec.folders = normalized;
            TRY(save_entries_or_undo(daemon, std::move(before)));
        }
        std::optional<std::string> value;
        // The attribute holds the list as JSON, for example `["a","b"]` for folders a and b; an
        // empty list removes the attribute.
        if (!normalized.empty()) value = nlohmann::json(normalized).dump();
        if (auto put = put_attribute(root, kFoldersAttribute, value); !put) return refuse_failed(put.error().message);
    }
    if (auto made = make_folders_as_root_owner(readable.get(), normalized); !made)
        return refuse_failed(made.error().message);
    return status_now(daemon, id, device, requester);
}

// A seed that is empty after trimming clears the disk's seed.
Decision<protocol::Disk> set_seed(Daemon& daemon, uint64_t id, uint64_t device, const std::string& seed_text,
                                  uint32_t requester) {
    std::string trimmed(trim_unicode(seed_text));
    std::optional<std::string> seed;
    if (!trimmed.empty()) seed = trimmed;
    if (seed) {
        // The owner is found through `status_now`, which takes the lock itself, and the seed is
        // checked for that user before the lock is taken below.
        uint32_t owner = TRY(status_now(daemon, id, device, requester)).owner;
        auto user = look_up_user(owner);
        if (!user) return refuse_failed(fmt::format("user {} is not known", owner));
        if (auto refused = check_seed(*user, *seed)) return refuse(std::move(*refused));
    }
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    const MatchedDisk* disk = TRY(refind_disk(daemon.disks, refreshed, requester, id, device));
    // The entry, if any, is updated and saved before the attribute on the disk's root is written.
    if (auto index = entry_of_disk(daemon, *disk)) {
        std::vector<Entry> before = daemon.entries;
        daemon.entries[*index].spec.seed = seed;
        TRY(save_entries_or_undo(daemon, std::move(before)));
    }
    if (auto put = put_attribute(daemon.disks.disks[disk->index].root.get(), kSeedAttribute, seed); !put)
        return refuse_failed(put.error().message);
    return status_of(daemon, *disk, requester);
}

namespace {

// Turning startup on adds an entry for the disk under the lock. Turning it off reads the entry's
// key and name under the lock, releases it, then forgets the entry while its copies lock is held.
Decision<protocol::Disk> set_startup(Daemon& daemon, uint64_t id, uint64_t device, bool startup, uint32_t requester,
                                     bool holding_copies) {
    if (startup) {
        std::lock_guard lock(daemon.registry);
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        const MatchedDisk* disk = TRY(refind_disk(daemon.disks, refreshed, requester, id, device));
        TRY(add_entry_of_disk(daemon, *disk));
        return status_of(daemon, *disk, requester);
    }
    std::string key, name;
    {
        std::lock_guard lock(daemon.registry);
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        const MatchedDisk* disk = TRY(refind_disk(daemon.disks, refreshed, requester, id, device));
        auto index = entry_of_disk(daemon, *disk);
        // A disk with no entry is already not a startup disk; its status is returned unchanged.
        if (!index) return status_of(daemon, *disk, requester);
        key = daemon.entries[*index].key;
        name = daemon.entries[*index].spec.name;
    }
    // A save of the disk under way ends before its copies go; the entry is
    // found again by its key, so one removed meanwhile is no harm.
    std::optional<CopyLocks::Held> held;
    // The copies lock is taken here only when the caller does not already hold it.
    if (!holding_copies) held.emplace(daemon.saved_copies, key);
    TRY(forget_entry(daemon, key, name));
    return status_now(daemon, id, device, requester);
}

Decision<protocol::Disk> set_kept(Daemon& daemon, uint64_t id, uint64_t device, std::optional<bool> keep_files,
                                  std::optional<uint32_t> copies, uint32_t requester) {
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    const MatchedDisk* disk = TRY(refind_disk(daemon.disks, refreshed, requester, id, device));
    auto index = entry_of_disk(daemon, *disk);
    // Nothing asked, or keeping files turned off on a disk with no entry, changes nothing and
    // returns the status.
    if ((!keep_files && !copies) || (keep_files == false && !index)) return status_of(daemon, *disk, requester);
    // More copies than `kMaxCopies` are refused.
    if (copies && *copies > kMaxCopies) return refuse(problem::TooManyCopies{kMaxCopies});
    // Keeping files or setting copies needs the disk to be a startup disk, so a disk with no entry
    // is refused here.
    if (!index) return refuse(problem::KeepNeedsStartup{});
    std::vector<Entry> before = daemon.entries;
    if (keep_files) daemon.entries[*index].spec.keep_files = *keep_files;
    if (copies) daemon.entries[*index].spec.copies = *copies;
    TRY(save_entries_or_undo(daemon, std::move(before)));
    return status_of(daemon, *disk, requester);
}

}  // namespace

namespace {

// Under the lock: the key of the named disk's entry, empty without one.
Decision<std::string> entry_key_of_disk(Daemon& daemon, const protocol::DiskRef& ref, uint32_t requester) {
    // The disk is found by the request's reference, not by id and device; the key is empty when it
    // has no entry.
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    const MatchedDisk* disk = TRY(find_disk(daemon.disks, refreshed, requester, ref));
    auto index = entry_of_disk(daemon, *disk);
    return index ? daemon.entries[*index].key : std::string();
}

// The disk a configure acts on, as found under the lock.
struct Configuring {
    // Id and device the later steps of the request use to find the disk again.
    uint64_t id = 0;
    uint64_t device = 0;
    // With its copies' lock held: the disk's entry is no longer the one the
    // lock was taken for. Nothing is changed yet.
    bool entry_changed = false;
};

// Under the lock: the disk found and its key checked; with its copies' lock
// held, refused while its entry has copies.
Decision<Configuring> find_to_configure(Daemon& daemon, const protocol::DiskRef& ref,
                                        const std::optional<std::string>& key, uint32_t requester,
                                        const std::optional<CopyLocks::Held>& held) {
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    const MatchedDisk* disk = TRY(find_disk(daemon.disks, refreshed, requester, ref));
    const DiskRecord& record = daemon.disks.disks[disk->index];
    auto readable = open_root_for_reading(record.root.get());
    if (!readable) return refuse_failed(readable.error().message);
    // `check_key` compares the key in the request with the key stored on the disk before anything
    // is changed.
    TRY(check_key(ref, key, read_disk_key(readable->get())));
    Configuring found{record.id, record.device};
    // Without the copies lock the entry is not compared with anything.
    if (!held) return found;
    auto index = entry_of_disk(daemon, *disk);
    // For example, the lock was taken for key "" because the disk had no entry, and the disk now
    // has one: the entry has changed and the caller starts again.
    found.entry_changed = (index ? daemon.entries[*index].key : std::string()) != held->key();
    // Only while the entry is still the one locked for is it refused for having copies.
    if (index && !found.entry_changed)
        TRY(refuse_if_copies(daemon.entries[*index].key, daemon.entries[*index].spec.name));
    return found;
}

// The changes in their fixed order, stopping at the first refusal.
Decision<protocol::Disk> apply_changes(Daemon& daemon, const protocol::DiskChange& change, Configuring disk,
                                       uint32_t requester, bool holding_copies) {
    // Rename comes first and takes the id from its answer, as the renamed disk gets the new
    // mount's record; the device stays the same. Each later step uses that id.
    std::optional<protocol::Disk> status;
    if (change.name) {
        status = TRY(rename_disk(daemon, disk.id, disk.device, *change.name, requester));
        disk.id = status->id;
    }
    if (change.folders) status = TRY(set_folders(daemon, disk.id, disk.device, *change.folders, requester));
    if (change.seed) status = TRY(set_seed(daemon, disk.id, disk.device, *change.seed, requester));
    if (change.startup)
        status = TRY(set_startup(daemon, disk.id, disk.device, *change.startup, requester, holding_copies));
    if (change.keep_files || change.copies)
        status = TRY(set_kept(daemon, disk.id, disk.device, change.keep_files, change.copies, requester));
    // A change with no fields still answers with the disk's current status.
    if (!status) status = TRY(status_now(daemon, disk.id, disk.device, requester));
    return *status;
}

}  // namespace

Decision<protocol::Disk> configure_disk(Daemon& daemon, const protocol::DiskRef& ref,
                                        const protocol::DiskChange& change, const std::optional<std::string>& key,
                                        uint32_t requester, IfCopies if_copies) {
    // Stopping being a startup disk only while it has no copies: its copies'
    // lock is held from that look until the entry is gone.
    bool copies_looked_at = if_copies == IfCopies::refuse && change.startup == false;
    for (;;) {
        std::optional<CopyLocks::Held> held;
        // The key is read under the lock and the copies lock taken for it; `find_to_configure`
        // then checks under the lock that the entry still has that key.
        if (copies_looked_at) held.emplace(daemon.saved_copies, TRY(entry_key_of_disk(daemon, ref, requester)));
        Configuring disk = TRY(find_to_configure(daemon, ref, key, requester, held));
        // The entry changed between the looks: the request starts again
        // with the new one's key.
        if (disk.entry_changed) continue;
        // `held` lives until `apply_changes` returns, so the copies lock covers all the changes;
        // `held.has_value()` tells `set_startup` not to take it again.
        return apply_changes(daemon, change, disk, requester, held.has_value());
    }
}

namespace {

// Whether the disk at `root` holds more files than a disk of `size` bytes
// may: the kernel counts the room taken by attributes as files too. A disk
// made without a limit has none to go over.
base::Result<bool> files_over_limit(int root, uint64_t size) {
    // With `f_files` at 0 the disk was made without an inode limit. Otherwise files in use are
    // `f_files - f_ffree`, checked against what a disk of `size` bytes may hold.
    struct statfs inodes = TRY(base::sys::fstatfs(root));
    if (inodes.f_files == 0) return false;
    return !holds_files(size, static_cast<uint64_t>(inodes.f_files - inodes.f_ffree));
}

// The message names the disk and the number of files a disk of that size may hold.
std::string too_many_files(const std::string& name, uint64_t size) {
    return fmt::format("\"{}\" has more files than a disk of that size holds ({} at most)", name,
                       inode_limit_for(size));
}

}  // namespace

// Everything runs under the lock. The new size must pass the size check, cover the bytes in use
// and the files in use, before the entry is saved and the file system reconfigured.
Decision<protocol::Disk> resize_disk(Daemon& daemon, const protocol::request::Resize& request, uint32_t requester) {
    std::lock_guard lock(daemon.registry);
    Registry& registry = daemon.disks;
    Refreshed refreshed = TRY(refresh_disks(registry));
    const MatchedDisk* disk = TRY(find_disk(registry, refreshed, requester, request.disk));
    bool noswap = disk->entry.noswap;
    TRY(check_size(registry, refreshed, request.size, disk->index));
    int root = registry.disks[disk->index].root.get();
    auto space = base::file_system_space(root);
    if (!space) return refuse_failed(space.error().message);
    // A size below the bytes in use is refused with that number.
    if (request.size < space->used) return refuse(problem::BelowUsed{space->used});
    std::string name = disk_name_of(disk->entry.mount_point);
    if (auto over = files_over_limit(root, request.size); !over) return refuse_failed(over.error().message);
    else if (*over) return refuse_failed(too_many_files(name, request.size));

    // The entry's new size is saved before the reconfigure, and its old size is kept to put back
    // if the reconfigure fails.
    auto index = entry_of_disk(daemon, *disk);
    std::optional<uint64_t> old_size;
    if (index) {
        old_size = daemon.entries[*index].spec.size;
        std::vector<Entry> before = daemon.entries;
        daemon.entries[*index].spec.size = request.size;
        TRY(save_entries_or_undo(daemon, std::move(before)));
    }
    auto reconfigured = [&]() -> base::Result<void> {
        struct statfs inodes = TRY(base::sys::fstatfs(root));
        // `fspick` opens the mounted file system for reconfiguration; size, inode limit and noswap
        // are set on it, and `FSCONFIG_CMD_RECONFIGURE` applies them together.
        base::Fd fs = TRY(base::sys::fspick(root, "", FSPICK_CLOEXEC | FSPICK_EMPTY_PATH));
        std::string size = std::to_string(request.size);
        TRY(base::sys::fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", size.c_str(), 0));
        // A disk made without an inode limit keeps none: the kernel cannot add one later.
        if (inodes.f_files != 0) {
            std::string limit = std::to_string(inode_limit_for(request.size));
            TRY(base::sys::fsconfig(fs.get(), FSCONFIG_SET_STRING, "nr_inodes", limit.c_str(), 0));
        }
        // A disk mounted with noswap gets the flag again in the reconfigure.
        if (noswap) TRY(base::sys::fsconfig(fs.get(), FSCONFIG_SET_FLAG, "noswap", nullptr, 0));
        return base::sys::fsconfig(fs.get(), FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0);
    }();
    if (!reconfigured) {
        // The refusal starts as the kernel's message, and is replaced by BelowUsed when files now
        // take more than the new size, or by the too-many-files message when files made meanwhile
        // go over the limit.
        protocol::Problem refusal = problem::Failed{reconfigured.error().message};
        if (auto now = base::file_system_space(root); now && now->used > request.size) refusal = problem::BelowUsed{now->used};
        // Files made since the look above.
        else if (auto over = files_over_limit(root, request.size); over && *over)
            refusal = problem::Failed{too_many_files(name, request.size)};
        // The entry's old size is put back, and `with_save_of_entries` saves the list and gives
        // the refusal to answer with.
        if (index && old_size) {
            daemon.entries[*index].spec.size = *old_size;
            refusal = with_save_of_entries(daemon, std::move(refusal));
        }
        return refuse(std::move(refusal));
    }
    return status_of(daemon, *disk, requester);
}

// Makes the folders listed in the disk's folders attribute, reading the list after the lock is
// released; a failure there is ignored and the status is returned either way.
Decision<protocol::Disk> make_folders_now(Daemon& daemon, const protocol::request::MakeFolders& request,
                                          uint32_t requester) {
    uint64_t id = 0, device = 0;
    base::Fd readable;
    {
        std::lock_guard lock(daemon.registry);
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        const MatchedDisk* disk = TRY(find_disk(daemon.disks, refreshed, requester, request.disk));
        const DiskRecord& record = daemon.disks.disks[disk->index];
        auto opened = open_root_for_reading(record.root.get());
        if (!opened) return refuse_failed(opened.error().message);
        readable = std::move(*opened);
        id = record.id;
        device = record.device;
    }
    (void)make_folders_as_root_owner(readable.get(), read_folders_attribute(readable.get()));
    return status_now(daemon, id, device, requester);
}

}  // namespace volimod
