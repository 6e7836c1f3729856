// A file system's size and use in bytes from its statfs figures, the one
// reading every layer sizes disks by.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <limits>

#include "base/file_system_space.h"
#include "base/sys.h"

namespace base {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

TEST(FileSystemSpace, FromTheFigures) {
    struct Case {
        uint64_t blocks, free, fragment, block, size, used;
    };
    const Case cases[] = {
        {100, 40, 4096, 4096, 100 * 4096, 60 * 4096},
        {100, 40, 0, 512, 100 * 512, 60 * 512},  // no fragment size: the block size
        {100, 40, 1024, 4096, 100 * 1024, 60 * 1024},  // the fragment size counts first
        {100, 40, 0, 0, 100, 60},                // neither: single bytes
        {100, 100, 4096, 4096, 100 * 4096, 0},
        {100, 140, 4096, 4096, 100 * 4096, 0},   // more free than there is: never below 0
        {0, 0, 4096, 4096, 0, 0},                // a tmpfs without a size limit
        {kMaxU64, 0, 4096, 4096, kMaxU64, kMaxU64},  // saturates
        {kMaxU64, 1, 2, 4096, kMaxU64, kMaxU64},
        {1ull << 52, 0, 4096, 0, kMaxU64, kMaxU64},  // 2^64 exactly is one too many
        {(1ull << 52) - 1, 0, 4096, 0, ((1ull << 52) - 1) * 4096, ((1ull << 52) - 1) * 4096},
    };
    for (const Case& c : cases)
        EXPECT_EQ(space_from_figures(c.blocks, c.free, c.fragment, c.block), (FileSystemSpace{c.size, c.used}))
            << c.blocks << " " << c.free << " " << c.fragment << " " << c.block;
}

TEST(FileSystemSpace, OfARealFileSystemAgreesWithItsFigures) {
    auto folder = sys::open_at(AT_FDCWD, "/dev/shm", O_PATH | O_DIRECTORY);
    if (!folder) GTEST_SKIP() << "no /dev/shm here: " << folder.error().message;
    auto figures = sys::fstatfs(folder->get());
    ASSERT_TRUE(figures) << figures.error().message;
    auto space = file_system_space(folder->get());
    ASSERT_TRUE(space) << space.error().message;
    uint64_t unit = figures->f_frsize ? figures->f_frsize : figures->f_bsize;
    EXPECT_EQ(space->size, figures->f_blocks * unit);
    EXPECT_LE(space->used, space->size);
    EXPECT_EQ(file_system_space(-1).error().code, EBADF);
}

}  // namespace
}  // namespace base
