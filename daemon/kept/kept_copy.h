// One kept copy of a disk's files: written, checked and put in place as the
// last copy, or brought back into a disk being made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/kept/copies.h"
#include "daemon/kept/copy_room.h"

namespace volimod {

// Whose copy it is, and the keys of every owner's disks that keep their
// files: the room the copy may take follows from them (copy_room.h).
struct CopyOwner {
    uint32_t owner = 0;
    KeptKeys keys;
    CopyLocks* locks = nullptr;    // the daemon's, for taking others' copies
    RoomLedger* ledger = nullptr;  // the daemon's saves being written
};

// Writes the files under `root` as "{key}.tar.new" in `folder` with an About
// record of `id` and `saved_at` (the disk's size read here), syncs and scans
// it, then makes it the last copy, keeping `copies` earlier ones. Gives the
// record written. The messages are the save's own. With `owner`, the copy
// keeps to the room of the owner's share and the state reserve. A copy that
// fails is removed, and the last copy stays as it was.
base::Result<About> write_kept_copy(int root, std::string_view key, uint32_t copies, uint64_t id, uint64_t saved_at,
                                    const std::string& folder = kSavedFolderPath,
                                    const std::optional<CopyOwner>& owner = std::nullopt);

// Restores the copy `name` of `folder` into `root` with its owners.
// "its saved files could not all be brought back: {}" on failure; what came
// back so far stays.
base::Result<void> bring_back_copy(const std::string& folder, const std::string& name, int root);

}  // namespace volimod
