// Bringing a startup disk's saved files back as the disk is made: which copy
// comes back, and what its coming back (or not) leaves in the entry.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "daemon/kept/copies.h"
#include "daemon/disks/make.h"
#include "daemon/state.h"
#include "protocol/answer.h"

namespace volimod {

// The copy an entry's disk gets back when it is made: copy 1 for an entry
// that keeps its files and is not on hold; none otherwise or without copies.
base::Result<std::optional<CopyInfo>> copy_to_bring_back(const Entry& entry);

// How bringing a saved copy back went.
struct BroughtBack {
    base::Result<void> result;
    // On success: the clock watch and the coarse time once the clock had
    // moved past the files just made and the folders made after them, the
    // new reference of later saves.
    SaveReference reference;
};

// Restores the copy (its file's name in the saved folder) onto the detached
// disk at `root`, in place of its seed; the folders to make that it lacks are
// made after it. The copy holds the folders it was saved with: those made
// first would stand in the way of its own, and a folder that cannot be made
// is no failure.
BroughtBack bring_back(const std::string& copy, int root, const PreparedMaking& prepared);

// With an id, the copy whose record could be read and bears it; without,
// copy `number` (0 finds nothing).
base::Result<std::optional<CopyInfo>> find_copy(const std::string& key, uint32_t number,
                                                std::optional<uint64_t> id);

// Records in the entry with `key` how bringing `copy` back went: on success
// the copy's time and the hold cleared, and the new reference when it is the
// newest copy (an earlier one is saved by the next pass); on failure the
// copies go on hold and the daemon's log says why. An entry smaller than
// `made_size`, the size its disk was made at to take the copy, grows to it.
// Takes the registry lock. For a request (`requested`), a success whose
// entries cannot be written is taken back, so that memory holds what the
// state folder does, and the write's error is given; otherwise the change
// stays in memory and the log says it could not be written.
std::optional<base::Error> settle_bring_back(Daemon& daemon, const std::string& key, const std::string& name,
                                             const CopyInfo& copy, const BroughtBack& brought, uint64_t made_size,
                                             bool requested);

}  // namespace volimod

namespace volimod {

// The "copies" request: the disk's copies in number order, and its hold.
Decision<protocol::answer::Copies> copies_request(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref);

// The "keep-current" request: the files on the disk count again, the hold
// is released and the next save writes a copy whatever the times say.
Decision<void> keep_current(Daemon& daemon, uint32_t requester, const protocol::request::KeepCurrent& request);

}  // namespace volimod
