#include <gtest/gtest.h>

#include "daemon/disks/inode_limit.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

TEST(InodeLimit, GrowsWithTheSize) {
    struct Case { uint64_t size; uint64_t in_use; uint64_t expected; };
    const Case cases[] = {
        {0, 0, 1024},
        {1, 0, 1024},
        {1 * MiB, 0, 1024},
        {2 * MiB, 0, 1024},
        {2 * MiB + 2 * KiB, 0, 1025},
        {64 * MiB, 0, 32768},
        {2 * GiB, 0, 1048576},
        {UINT64_MAX, 0, UINT64_MAX / 2048},
        {64 * MiB, 40000, 40000},  // shrunk below what its files take
        {64 * MiB, 100, 32768},
        {1 * MiB, 5000, 5000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(daemon::inode_limit_for(c.size, c.in_use), c.expected) << c.size << " " << c.in_use;
}

}  // namespace
