// A file system's size and what its files hold, in bytes, from its statfs
// figures: one reading of them for every layer that sizes a disk.
#pragma once

#include <cstdint>
#include <sys/statfs.h>

#include "base/error.h"

namespace base {

struct FileSystemSpace {
    uint64_t size = 0;
    uint64_t used = 0;  // never below 0, even when the kernel counts more free than there is
    bool operator==(const FileSystemSpace&) const = default;
};

// The kernel counts in fragments (f_frsize); where it leaves that 0 the
// block size stands in, and single bytes where both are 0. Both figures
// saturate rather than wrap.
FileSystemSpace space_from_figures(uint64_t blocks, uint64_t free_blocks, uint64_t fragment_size,
                                   uint64_t block_size);
FileSystemSpace space_of(const struct statfs& figures);

// fstatfs of the file system `fd` lies on, read as above.
Result<FileSystemSpace> file_system_space(int fd);

}  // namespace base
