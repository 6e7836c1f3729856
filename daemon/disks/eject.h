// Taking a disk away, and deleting every file on it while keeping the disk.
// Both let the registry lock go for their slow part (looking for programs
// that hold the disk, deleting) and find the disk again by its ID and device
// afterwards, so that a disk replaced meanwhile is never the one acted on.
#pragma once

#include <cstdint>

#include "daemon/disks/registry.h"
#include "daemon/state.h"
#include "protocol/request.h"

namespace volimod {

// The "eject" request. `save_first` is false when a disk is ejected to bring
// a saved copy back onto it: its files are the ones being replaced.
Decision<void> eject_disk(Daemon& daemon, const protocol::request::Eject& request, uint32_t requester,
                          bool save_first);

// The "erase" request: answers the disk's status with its root emptied and,
// unless asked not to, its folders to make made again.
Decision<protocol::Disk> erase_disk(Daemon& daemon, const protocol::request::Erase& request, uint32_t requester);

}  // namespace volimod
