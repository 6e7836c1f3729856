/*
 * Checks the inode cap a disk gets from its size, and whether a disk of a given size still holds a
 * given number of files in use. Both tests are table-driven and print the failing size.
 */
#include <gtest/gtest.h>

#include "daemon/disks/inode_limit.h"

namespace {

constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

TEST(InodeLimit, GrowsWithTheSize) {
    struct Case { uint64_t size; uint64_t expected; };
    // The expected limits fit size / 2048 with a floor of 1024. For example, 64 MiB gives 67108864
    // / 2048 = 32768, 2 MiB + 2 KiB gives 1025, and anything up to 2 MiB stays at 1024.
    const Case cases[] = {
        {0, 1024},
        {1, 1024},
        {1 * kMiB, 1024},
        {2 * kMiB, 1024},
        {2 * kMiB + 2 * kKiB, 1025},
        {64 * kMiB, 32768},
        {2 * kGiB, 1048576},
        {UINT64_MAX, UINT64_MAX / 2048},
    };
    for (const Case& c : cases) EXPECT_EQ(volimod::inode_limit_for(c.size), c.expected) << c.size;
}

TEST(InodeLimit, ADiskHoldsFilesUpToItsSizesLimit) {
    struct Case { uint64_t size; uint64_t in_use; bool holds; };
    // A disk holds its files while in_use is at most its size's limit: 64 MiB allows 32768, and
    // 256 MiB allows 131072.
    const Case cases[] = {
        {64 * kMiB, 100, true},
        {64 * kMiB, 32768, true},
        {64 * kMiB, 32769, false},  // shrunk below what its files take
        {1 * kMiB, 1024, true},
        {1 * kMiB, 5000, false},
        {256 * kMiB, 131070, true},
        {1 * kMiB, 131070, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(volimod::holds_files(c.size, c.in_use), c.holds) << c.size << " " << c.in_use;
}

}  // namespace
