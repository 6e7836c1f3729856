// Making a disk as a request asks ("create") or as a startup entry says:
// admission under the registry lock together with the entry it adds or
// replaces, the disk made and filled without the lock (a kept entry's saved
// copy brought back in place of the seed), then its record and status.
#pragma once

#include <cstdint>
#include <optional>

#include "daemon/kept/copies.h"
#include "daemon/state.h"
#include "protocol/request.h"

namespace volimod {

// The "create" request.
Decision<protocol::Disk> create_disk(Daemon& daemon, const protocol::request::Create& request, uint32_t requester);

// Who waits for a making: a request, or no one (the startup disks made as
// the daemon starts).
enum class Waiting { request, no_one };

// The disk of an entry, with `copy` brought back, or without one its newest
// saved copy when it keeps its files.
Decision<protocol::Disk> make_from_entry(Daemon& daemon, const Entry& entry, std::optional<CopyInfo> copy = std::nullopt,
                                         Waiting waiting = Waiting::request);

}  // namespace volimod
