// Deleting everything below a disk's root. The walk goes depth-first without
// recursion and keeps at most `most_open_folders` folders open however deep
// the tree: a folder met at that depth is moved up to the root under a
// temporary name and emptied later, which turns one deep tree into several
// shallow ones. Every step works on descriptors, never on path text, and
// never crosses into another mount.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace volimod {

inline constexpr size_t kMostOpenFolders = 64;

enum class Erased {
    done,
    // Something is mounted in a folder of the disk: that folder stays, the
    // rest is deleted.
    mounted_inside,
};

// Deletes every entry below the folder at `root` (a handle readable as a
// folder, or a path-only handle); the root itself stays. Gives done,
// mounted-inside, or the first error met (the walk goes on past errors).
base::Result<Erased> delete_tree(int root);

}  // namespace volimod
