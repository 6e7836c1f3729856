#include "daemon/disks/eject.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <thread>

#include "base/path_components.h"
#include "base/sys.h"
#include "daemon/disks/descriptor_budget.h"
#include "daemon/disks/erase.h"
#include "daemon/disks/holders.h"
#include "daemon/disks/late_close.h"
#include "daemon/disks/make.h"
#include "daemon/disks/places.h"
#include "daemon/disks/writes_stopped.h"
#include "daemon/kept/change_log.h"
#include "daemon/kept/save.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;

// Under the lock: the disk a request names, noted for the work done without it.
Decision<FoundDisk> find_and_note(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref,
                                  bool refuse_mounts_inside) {
    std::lock_guard lock(daemon.registry);
    Registry& registry = daemon.disks;
    Refreshed refreshed = TRY(refresh_disks(registry));
    const MatchedDisk* disk = TRY(find_disk(registry, refreshed, requester, ref));
    if (refuse_mounts_inside && has_mounts_inside(refreshed.table_text, disk->entry.mount_id))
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
    constexpr int tries = 10;
    base::Result<void> stopped;
    for (int tried = 1;; ++tried) {
        stopped = stop_writes(found.root.get());
        if (stopped) return WritesStopped(found.root.get());
        if (stopped.error().code != EBUSY || tried == tries) break;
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

}  // namespace

Decision<void> eject_disk(Daemon& daemon, const protocol::request::Eject& request, uint32_t requester,
                          bool save_first) {
    FoundDisk found = TRY(find_and_note(daemon, requester, request.disk, false));
    auto readable = open_root_for_reading(found.root.get());
    if (!readable) return refuse_failed(readable.error().message);
    TRY(check_key(request.disk, request.key, read_disk_key(readable->get())));
    readable->reset();
    if (!request.force)
        if (auto refused = holders_refusal(DiskDevice::of(static_cast<dev_t>(found.device)), requester))
            return refuse(std::move(*refused));

    std::string mount_point;
    bool at_folder = false;
    WritesStopped writes;
    for (bool saved = !save_first;;) {
        std::unique_lock lock(daemon.registry);
        Registry& registry = daemon.disks;
        Refreshed refreshed = TRY(refresh_disks(registry));
        const MatchedDisk* disk = TRY(refind_disk(registry, refreshed, requester, found.id, found.device));
        if (!saved) {
            // A startup disk that keeps its files takes them along first.
            auto index = entry_of_disk(daemon, *disk);
            if (index && daemon.entries[*index].spec.keep_files && !daemon.entries[*index].on_hold) {
                std::string key = daemon.entries[*index].key;
                std::string name = disk_name_of(disk->entry.mount_point);
                lock.unlock();
                if (!writes.stopped()) writes = TRY(stop_writes_for_eject(found, request.force, requester));
                auto result = save_disk_files(daemon, key, name, true);
                if (result) {
                    saved = true;
                } else if (auto* failed = std::get_if<problem::Failed>(&result.error())) {
                    return refuse(problem::NotSaved{name, failed->reason});
                } else if (!std::holds_alternative<problem::NotKept>(result.error()) &&
                           !std::holds_alternative<problem::CopiesOnHold>(result.error())) {
                    return std::unexpected(result.error());
                }
                continue;
            }
        }
        if (has_mounts_inside(refreshed.table_text, disk->entry.mount_id) ||
            disk_being_made_inside(registry, disk->entry.mount_id))
            return refuse(problem::MountsInside{});
        DiskRecord& record = registry.disks[disk->index];
        // The descriptor's link leads to the very mount that was found,
        // whatever happened to its folder meanwhile.
        std::string path = fmt::format("/proc/self/fd/{}", record.root.get());
        if (auto unmounted = base::sys::umount2(path.c_str(), MNT_DETACH); !unmounted)
            return refuse_failed(unmounted.error().message);
        writes.kept();
        forget_changes(record.root.get());
        mount_point = disk->entry.mount_point;
        at_folder = record.at_folder;
        close_after_answer(std::move(record.root));
        registry.disks.erase(registry.disks.begin() + static_cast<ptrdiff_t>(disk->index));
        break;
    }
    if (!at_folder) remove_disk_folder(mount_point);
    close_after_answer(std::move(found.root));
    return {};
}

Decision<protocol::Disk> erase_disk(Daemon& daemon, const protocol::request::Erase& request, uint32_t requester) {
    FoundDisk found = TRY(find_and_note(daemon, requester, request.disk, true));
    auto readable = open_root_for_reading(found.root.get());
    if (!readable) return refuse_failed(readable.error().message);
    TRY(check_key(request.disk, request.key, read_disk_key(readable->get())));

    auto share = descriptor_budget().take(erase_descriptors);
    if (!share) return refuse_failed(std::string(too_many_open));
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
