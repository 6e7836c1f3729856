// Room for kept copies on the state folder's file system. The daemon's own
// state files need room whatever the copies take, and one user's copies
// must never keep another user's disk from being saved (and so ejected):
//
// - a reserve of the file system stays free for the state files: a copy
//   that would eat into it is not written;
// - each user who has disks that keep their files gets an equal share of
//   the rest, counting all their copies and the one being written: a copy
//   that would take them past it is not written.
//
// Shares add up to no more than the file system holds, so a user within
// theirs always finds the room. Users can stand over their share only when
// more users came to keep files after their copies were written; a user
// within their share who then finds too little room gets it from the
// earlier copies of those over theirs, oldest first. A last copy is never
// taken: it may be all that is left of a disk's files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/kept/copy_locks.h"

namespace daemon {

inline constexpr uint64_t state_reserve = 32ull << 20;

// The keys of the disks that keep their files, by their owners.
using KeptKeys = std::map<uint32_t, std::vector<std::string>>;

// How much a new copy of `key` (whose owner is `owner`) may take, and what
// to say when it would take more.
struct CopyRoom {
    uint64_t bytes = 0;
    std::string over;
};

// `saved` is the open saved folder, `folder` its path. `estimate` is what
// the copy will take at least (its disk's files in use); when that does not
// fit, the failure is the message, before anything is written. Copies of
// other owners are taken only under their key's lock from `locks`, and the
// keys held by others meanwhile are passed over.
base::Result<CopyRoom> room_for_copy(int saved, const std::string& folder, const std::string& key, uint32_t owner,
                                     const KeptKeys& keys, uint64_t estimate, CopyLocks* locks);

}  // namespace daemon
