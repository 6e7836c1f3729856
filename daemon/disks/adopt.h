// Start-up: the disks left mounted by an earlier run of the daemon are taken
// back into the registry, so that disks outlive the daemon.
#pragma once

#include <chrono>
#include <vector>

#include "daemon/disks/registry.h"
#include "daemon/state.h"

namespace volimod {

inline constexpr auto kAdoptTime = std::chrono::seconds(2);

// Probes every disk of the mount table on a thread of its own and gives the
// records of those that answered in time, in the table's order. A folder
// that hangs (an unresponsive file system mounted over it) costs at most
// `limit`; each disk left out is reported on standard error.
std::vector<DiskRecord> adopt_mounted(std::chrono::milliseconds limit = kAdoptTime);

// The same, into the daemon's registry.
void take_in_mounted_disks(Daemon& daemon);

}  // namespace volimod
