#include "daemon/status.h"

#include "daemon/memory.h"
#include "daemon/places.h"

namespace daemon {

namespace {

// Disks, startup disks and the save interval, under the registry lock.
void add_registry_view(Daemon& daemon, uint32_t caller, protocol::Status& status) {
    std::lock_guard lock(daemon.registry);
    if (auto refreshed = refresh_disks(daemon.disks)) status.disks = list_disks(daemon.disks, *refreshed, caller);
    status.startup = {};
    status.save_minutes = 10;
}

}  // namespace

protocol::Status build_status(Daemon& daemon, uint32_t caller) {
    protocol::Status status;
    status.daemon_version = protocol::daemon_version;
    status.you = caller;
    // Settled before the registry lock is taken: the two locks are never held together.
    status.your_name = daemon.user_names.name_of(caller);
    status.memory = read_memory();
    status.own_folder = own_folder(status.your_name);
    status.shared_folder = shared_folder();
    add_registry_view(daemon, caller, status);
    return status;
}

}  // namespace daemon
