// Changing a mounted disk in place: its name (moved to a folder of the new
// name without unmounting, so files open on it stay open), its folders to
// make, its seed, whether it is a startup disk and keeps its files, and its
// size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/disks/names.h"
#include "daemon/support/if_copies.h"
#include "daemon/state.h"
#include "protocol/request.h"

namespace volimod {

// "configure", and with `IfCopies::refuse` "configure-if-no-copies": the
// changes in their fixed order, stopping at the first refusal.
Decision<protocol::Disk> configure_disk(Daemon& daemon, const protocol::DiskRef& ref,
                                        const protocol::DiskChange& change, const std::optional<std::string>& key,
                                        uint32_t requester, IfCopies if_copies);

// The pieces of configure, each finding the disk again by ID and device.
Decision<protocol::Disk> rename_disk(Daemon& daemon, uint64_t id, uint64_t device, const std::string& name,
                                     uint32_t requester);
Decision<protocol::Disk> set_folders(Daemon& daemon, uint64_t id, uint64_t device,
                                     const std::vector<std::string>& folders, uint32_t requester);
Decision<protocol::Disk> set_seed(Daemon& daemon, uint64_t id, uint64_t device, const std::string& seed,
                                  uint32_t requester);

Decision<protocol::Disk> resize_disk(Daemon& daemon, const protocol::request::Resize& request, uint32_t requester);
Decision<protocol::Disk> make_folders_now(Daemon& daemon, const protocol::request::MakeFolders& request,
                                          uint32_t requester);

}  // namespace volimod
