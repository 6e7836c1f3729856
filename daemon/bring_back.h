// Bringing a startup disk's saved files back as the disk is made: which copy
// comes back, and what its coming back (or not) leaves in the entry.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "daemon/copies.h"
#include "daemon/make.h"
#include "daemon/state.h"

namespace daemon {

// The copy an entry's disk gets back when it is made: copy 1 for an entry
// that keeps its files and is not on hold; none otherwise or without copies.
base::Result<std::optional<CopyInfo>> copy_to_bring_back(const Entry& entry);

// With an id, the copy whose record could be read and bears it; without,
// copy `number` (0 finds nothing).
base::Result<std::optional<CopyInfo>> find_copy(const std::string& key, uint32_t number,
                                                std::optional<uint64_t> id);

// Records in the entry with `key` how bringing `copy` back went: on success
// the copy's time and the new reference, the hold cleared; on failure the
// copies go on hold and the daemon's log says why. Takes the registry lock.
void settle_bring_back(Daemon& daemon, const std::string& key, const std::string& name, const CopyInfo& copy,
                       const BroughtBack& brought);

}  // namespace daemon
