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

// What becomes of the files of a disk that keeps them: saved before it goes,
// or left when a saved copy is brought back in its place (they are the files
// being replaced).
enum class BeforeEject { save_kept_files, files_replaced };

// The "eject" request.
Decision<void> eject_disk(Daemon& daemon, const protocol::request::Eject& request, uint32_t requester,
                          BeforeEject before);

// The "erase" request: answers the disk's status with its root emptied and,
// unless asked not to, its folders to make made again.
Decision<protocol::Disk> erase_disk(Daemon& daemon, const protocol::request::Erase& request, uint32_t requester);

}  // namespace volimod
