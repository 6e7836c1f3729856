#include <gtest/gtest.h>

#include "daemon/disks/inode_limit.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

TEST(InodeLimit, GrowsWithTheSize) {
    struct Case { uint64_t size; uint64_t expected; };
    const Case cases[] = {
        {0, 1024},
        {1, 1024},
        {1 * MiB, 1024},
        {2 * MiB, 1024},
        {2 * MiB + 2 * KiB, 1025},
        {64 * MiB, 32768},
        {2 * GiB, 1048576},
        {UINT64_MAX, UINT64_MAX / 2048},
    };
    for (const Case& c : cases) EXPECT_EQ(volimod::inode_limit_for(c.size), c.expected) << c.size;
}

TEST(InodeLimit, ADiskHoldsFilesUpToItsSizesLimit) {
    struct Case { uint64_t size; uint64_t in_use; bool holds; };
    const Case cases[] = {
        {64 * MiB, 100, true},
        {64 * MiB, 32768, true},
        {64 * MiB, 32769, false},  // shrunk below what its files take
        {1 * MiB, 1024, true},
        {1 * MiB, 5000, false},
        {256 * MiB, 131070, true},
        {1 * MiB, 131070, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(volimod::holds_files(c.size, c.in_use), c.holds) << c.size << " " << c.in_use;
}

}  // namespace
