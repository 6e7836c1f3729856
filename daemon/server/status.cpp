#include "daemon/server/status.h"

#include "base/version.h"
#include "daemon/disks/memory.h"
#include "daemon/disks/places.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace {

// Another user's disk is told with what a listing of it needs: its name,
// owner, size, use, access and folder. What it is filled from, what it makes
// and its key say where its owner keeps things, and the key would let a
// request pose as one that saw the disk; they stay with the owner (and root).
void keep_to_listing(protocol::Disk& disk) {
    if (disk.yours) return;
    disk.folders.clear();
    disk.seed.reset();
    disk.key.clear();
    disk.kept.reset();
}

// Disks, startup disks and the save interval, under the registry lock. A
// mount table that cannot be read fails the answer: shown as no disks, a
// client would tell its user that every disk is gone.
Decision<void> add_registry_view(Daemon& daemon, uint32_t caller, protocol::Status& status) {
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    status.disks = list_disks(daemon.disks, refreshed, caller);
    for (protocol::Disk& disk : status.disks) {
        mark_startup(daemon, disk);
        keep_to_listing(disk);
    }
    status.startup = startup_list(daemon, refreshed, caller, status.your_name);
    status.save_minutes = save_minutes_of(daemon.intervals, caller);
    return {};
}

}  // namespace

Decision<protocol::Status> build_status(Daemon& daemon, uint32_t caller) {
    protocol::Status status;
    status.daemon_version = base::version;
    status.you = caller;
    // Settled before the registry lock is taken: the two locks are never held together.
    status.your_name = daemon.user_names.name_of(caller);
    status.memory = read_memory();
    status.own_folder = own_folder(status.your_name);
    status.shared_folder = shared_folder();
    TRY(add_registry_view(daemon, caller, status));
    return status;
}

}  // namespace volimod
