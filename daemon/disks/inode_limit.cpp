#include "daemon/disks/inode_limit.h"

#include <algorithm>

namespace daemon {

uint64_t inode_limit_for(uint64_t size) { return std::max(min_inode_limit, size / bytes_per_inode); }

uint64_t inode_limit_for(uint64_t size, uint64_t in_use) { return std::max(inode_limit_for(size), in_use); }

}  // namespace daemon
