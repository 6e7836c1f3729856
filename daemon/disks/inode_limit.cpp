/*
 * Gives a disk of a given size its inode limit, and checks an inode count against it.
 */
#include "daemon/disks/inode_limit.h"

#include <algorithm>

namespace volimod {

uint64_t inode_limit_for(uint64_t size) { return std::max(kMinInodeLimit, size / kBytesPerInode); }

bool holds_files(uint64_t size, uint64_t in_use) { return in_use <= inode_limit_for(size); }

}  // namespace volimod
