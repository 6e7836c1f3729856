/*
 * Turns statfs block counts into byte figures, saturating at the largest uint64_t instead of
 * wrapping.
 */
#include "base/file_system_space.h"

#include <limits>

#include "base/sys.h"

namespace base {

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace

FileSystemSpace space_from_figures(uint64_t blocks, uint64_t free_blocks, uint64_t fragment_size,
                                   uint64_t block_size) {
    // For example, 1000 blocks with 400 free, fragment size 0 and block size 4096 give a unit of
    // 4096, a size of 4096000 and 600 used blocks, which is 2457600 bytes.
    uint64_t unit = fragment_size ? fragment_size : block_size ? block_size : 1;
    // A free count above the total gives 0 used instead of a wrapped huge value.
    uint64_t used = blocks > free_blocks ? blocks - free_blocks : 0;
    return {saturating_mul(blocks, unit), saturating_mul(used, unit)};
}

FileSystemSpace space_of(const struct statfs& figures) {
    return space_from_figures(figures.f_blocks, figures.f_bfree, static_cast<uint64_t>(figures.f_frsize),
                              static_cast<uint64_t>(figures.f_bsize));
}

Result<FileSystemSpace> file_system_space(int fd) { return space_of(TRY(sys::fstatfs(fd))); }

}  // namespace base
