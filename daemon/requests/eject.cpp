#include "daemon/requests/eject.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <thread>

#include "base/path_components.h"
#include "base/sys.h"
#include "daemon/disks/change_log.h"
#include "daemon/disks/descriptor_budget.h"
#include "daemon/disks/erase.h"
#include "daemon/disks/holders.h"
#include "daemon/disks/late_close.h"
#include "daemon/disks/make.h"
#include "daemon/disks/places.h"
#include "daemon/disks/writes_stopped.h"
#include "daemon/kept/save.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;

// Whether a disk with others mounted inside it is refused at once, or only
// when it is looked at again under the lock, as an eject does.
enum class MountsInside { refused, looked_at_later };

// Under the lock: the disk a request names, noted for the work done without it.
Decision<FoundDisk> find_and_note(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref,
                                  MountsInside mounts_inside) {
    std::lock_guard lock(daemon.registry);
    Registry& registry = daemon.disks;
    Refreshed refreshed = TRY(refresh_disks(registry));
    const MatchedDisk* disk = TRY(find_disk(registry, refreshed, requester, ref));
    if (mounts_inside == MountsInside::refused && has_mounts_inside(refreshed.table_text, disk->entry.mount_id))
        return refuse(problem::MountsInside{});
    return note_disk(registry, *disk);
}

bool disk_being_made_inside(const Registry& registry, uint64_t mount_id) {
    for (const DiskBeingMade& making : registry.being_made)
        if (making.holder_mount == mount_id) return true;
    return false;
}

// A folder the daemon made under the media root goes with its disk; a
// folder of the user's stays.
void remove_disk_folder(const std::string& mount_point) {
    auto [parent, name] = base::split_last(mount_point, "");
    auto [grandparent, parent_name] = base::split_last(parent, "");
    if (name.empty() || parent_name.empty() || !same_path(grandparent, media_root())) return;
    auto folder = base::sys::openat2(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0,
                                     RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (folder) remove_leftover_folder(folder->get(), name);
}

// Before the last save, the disk stops taking writes, so that the copy holds
// every write a program was told succeeded. A file open for writing keeps it
// from switching: a program that opens one for a moment (a log appended to
// and closed) is waited for briefly; one that holds it refuses the eject as
// a holder does, unless forced, when the eject goes on with the disk
// writable, as it would without the switch.
Decision<WritesStopped> stop_writes_for_eject(const FoundDisk& found, bool force, uint32_t requester) {
    constexpr int kTries = 10;
    base::Result<void> stopped;
    for (int tried = 1;; ++tried) {
        stopped = stop_writes(found.root.get());
        if (stopped) return WritesStopped(found.root.get());
        if (stopped.error().code != EBUSY || tried == kTries) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (force) return WritesStopped();
    if (stopped.error().code != EBUSY)
        return refuse_failed(fmt::format("its files cannot be kept from changing while they are saved: {}",
                                         stopped.error().message));
    if (auto refused = holders_refusal(DiskDevice::of(static_cast<dev_t>(found.device)), requester))
        return refuse(std::move(*refused));
    return refuse_failed("a file on it is open for writing: close it, or eject it with --force");
}

// The steps of an eject. Each takes the registry lock afresh and finds the
// disk again: a save lets the lock go, and the disk may change meanwhile.
enum class EjectStep {
    save_then_unmount,  // a disk that keeps its files is saved first
    unmount,
    done,
};

// What the steps of one eject share.
struct Ejecting {
    Daemon& daemon;
    const protocol::request::Eject& request;
    uint32_t requester;
    const FoundDisk& found;
    WritesStopped writes;  // once stopped, for every later step
    std::string mount_point;  // once unmounted
    bool at_folder = false;
};

// The startup entry's key and the disk's name, when the disk keeps its files
// and they are not on hold. Under the lock.
std::optional<std::pair<std::string, std::string>> kept_files_of(const Daemon& daemon, const MatchedDisk& disk) {
    auto index = entry_of_disk(daemon, disk);
    if (!index || !daemon.entries[*index].spec.keep_files || daemon.entries[*index].on_hold) return std::nullopt;
    return std::pair{daemon.entries[*index].key, disk_name_of(disk.entry.mount_point)};
}

// Without the lock: the disk's last save. A save that finds the files no
// longer kept, or their copies on hold, looks again at the disk as it is now.
Decision<EjectStep> save_before_unmount(Ejecting& ejecting, const std::string& key, const std::string& name) {
    if (!ejecting.writes.stopped())
        ejecting.writes =
            TRY(stop_writes_for_eject(ejecting.found, ejecting.request.force, ejecting.requester));
    auto saved = save_disk_files(ejecting.daemon, key, name, SaveWhen::changed);
    if (saved) return EjectStep::unmount;
    if (auto* failed = std::get_if<problem::Failed>(&saved.error()))
        return refuse(problem::NotSaved{name, failed->reason});
    if (std::holds_alternative<problem::NotKept>(saved.error()) ||
        std::holds_alternative<problem::CopiesOnHold>(saved.error()))
        return EjectStep::save_then_unmount;
    return std::unexpected(saved.error());
}

// Under the lock: the disk leaves the mount table and the registry.
Decision<void> unmount_found(Ejecting& ejecting, Registry& registry, const Refreshed& refreshed,
                             const MatchedDisk& disk) {
    if (has_mounts_inside(refreshed.table_text, disk.entry.mount_id) ||
        disk_being_made_inside(registry, disk.entry.mount_id))
        return refuse(problem::MountsInside{});
    DiskRecord& record = registry.disks[disk.index];
    // The descriptor's link leads to the very mount that was found,
    // whatever happened to its folder meanwhile.
    std::string path = fmt::format("/proc/self/fd/{}", record.root.get());
    if (auto unmounted = base::sys::umount2(path.c_str(), MNT_DETACH); !unmounted)
        return refuse_failed(unmounted.error().message);
    ejecting.writes.kept();
    forget_changes(record.root.get());
    ejecting.mount_point = disk.entry.mount_point;
    ejecting.at_folder = record.at_folder;
    close_after_answer(std::move(record.root));
    registry.disks.erase(registry.disks.begin() + static_cast<ptrdiff_t>(disk.index));
    return {};
}

Decision<EjectStep> take_eject_step(Ejecting& ejecting, EjectStep step) {
    std::unique_lock lock(ejecting.daemon.registry);
    Registry& registry = ejecting.daemon.disks;
    Refreshed refreshed = TRY(refresh_disks(registry));
    const MatchedDisk* disk =
        TRY(refind_disk(registry, refreshed, ejecting.requester, ejecting.found.id, ejecting.found.device));
    if (step == EjectStep::save_then_unmount) {
        if (auto kept = kept_files_of(ejecting.daemon, *disk)) {
            lock.unlock();
            return save_before_unmount(ejecting, kept->first, kept->second);
        }
    }
    TRY(unmount_found(ejecting, registry, refreshed, *disk));
    return EjectStep::done;
}

}  // namespace

Decision<void> eject_disk(Daemon& daemon, const protocol::request::Eject& request, uint32_t requester,
                          BeforeEject before) {
    FoundDisk found = TRY(find_and_note(daemon, requester, request.disk, MountsInside::looked_at_later));
    auto readable = open_root_for_reading(found.root.get());
    if (!readable) return refuse_failed(readable.error().message);
    TRY(check_key(request.disk, request.key, read_disk_key(readable->get())));
    readable->reset();
    if (!request.force)
        if (auto refused = holders_refusal(DiskDevice::of(static_cast<dev_t>(found.device)), requester))
            return refuse(std::move(*refused));

    Ejecting ejecting{daemon, request, requester, found};
    EjectStep step = before == BeforeEject::save_kept_files ? EjectStep::save_then_unmount : EjectStep::unmount;
    while (step != EjectStep::done) step = TRY(take_eject_step(ejecting, step));
    if (!ejecting.at_folder) remove_disk_folder(ejecting.mount_point);
    close_after_answer(std::move(found.root));
    return {};
}

Decision<protocol::Disk> erase_disk(Daemon& daemon, const protocol::request::Erase& request, uint32_t requester) {
    FoundDisk found = TRY(find_and_note(daemon, requester, request.disk, MountsInside::refused));
    auto readable = open_root_for_reading(found.root.get());
    if (!readable) return refuse_failed(readable.error().message);
    TRY(check_key(request.disk, request.key, read_disk_key(readable->get())));

    auto share = descriptor_budget().take(kEraseDescriptors);
    if (!share) return refuse_failed(std::string(kTooManyOpen));
    auto erased = delete_tree(readable->get());
    if (!erased) return refuse_failed(fmt::format("not everything could be deleted: {}", erased.error().message));
    if (*erased == Erased::mounted_inside) return refuse(problem::MountsInside{});
    if (!request.without_folders) {
        auto made = make_folders_as_root_owner(readable->get(), read_folders_attribute(readable->get()));
        if (!made) return refuse_failed(made.error().message);
    }

    std::lock_guard lock(daemon.registry);
    Registry& registry = daemon.disks;
    Refreshed refreshed = TRY(refresh_disks(registry));
    const MatchedDisk* disk = TRY(refind_disk(registry, refreshed, requester, found.id, found.device));
    return status_of(daemon, *disk, requester);
}

}  // namespace volimod
