#include "cli/commands/grow_step.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1024 * MiB;

TEST(PlanGrowth, ByTheStatusFigures) {
    struct Case {
        const char* what;
        GrowFigures figures;  // total, available, sizes, used, size
        Growth want;          // reserve, room, step, least, new size
    };
    const Case cases[] = {
        {"1 GB on 16 GB with 12 GB available, nothing written: half its size",
         {16 * GiB, 12 * GiB, 1 * GiB, 0, 1 * GiB},
         {2 * GiB, 9 * GiB, 512 * MiB, 256 * MiB, 1536 * MiB}},
        {"the same with 100 MB written: the disk's free part is all that is set aside",
         {16 * GiB, 12 * GiB, 1 * GiB, 100 * MiB, 1 * GiB},
         {2 * GiB, 9 * GiB + 100 * MiB, 512 * MiB, 256 * MiB, 1536 * MiB}},
        {"already three quarters of the memory: the third bound is 0",
         {16 * GiB, 15 * GiB, 12 * GiB, 12 * GiB, 12 * GiB},
         {2 * GiB, 13 * GiB, 0, 3 * GiB, std::nullopt}},
        {"more than three quarters: the bound stops at 0",
         {16 * GiB, 15 * GiB, 13 * GiB, 13 * GiB, 13 * GiB},
         {2 * GiB, 13 * GiB, 0, 3328 * MiB, std::nullopt}},
        {"just below three quarters: the step is what is left, rounded down",
         {16 * GiB, 15 * GiB, 11 * GiB + 512 * MiB, 11 * GiB + 512 * MiB, 11 * GiB + 512 * MiB},
         {2 * GiB, 13 * GiB, 512 * MiB, 3 * GiB, std::nullopt}},
        {"a large memory reserves a tenth of it",
         {64 * GiB, 40 * GiB, 4 * GiB, 0, 4 * GiB},
         {6871947673, 40 * GiB - 6871947673 - 4 * GiB, 2 * GiB, 1 * GiB, 6 * GiB}},
        {"a small disk steps at least 256 MB",
         {16 * GiB, 12 * GiB, 16 * MiB, 0, 16 * MiB},
         {2 * GiB, 10 * GiB - 16 * MiB, 256 * MiB, 256 * MiB, 272 * MiB}},
        {"room below half the size: the room, rounded down",
         {8 * GiB, 2 * GiB + 400 * MiB, 1 * GiB, 1 * GiB, 1 * GiB},
         {2 * GiB, 400 * MiB, 256 * MiB, 256 * MiB, 1280 * MiB}},
        {"room below 256 MB: cannot grow",
         {8 * GiB, 2 * GiB + 200 * MiB, 1 * GiB, 1 * GiB, 1 * GiB},
         {2 * GiB, 200 * MiB, 0, 256 * MiB, std::nullopt}},
        {"less available than the reserve: no room at all",
         {8 * GiB, 1 * GiB, 1 * GiB, 1 * GiB, 1 * GiB},
         {2 * GiB, 0, 0, 256 * MiB, std::nullopt}},
        {"other disks' free parts take the room",
         {16 * GiB, 6 * GiB, 5 * GiB, 1 * GiB, 1 * GiB},
         {2 * GiB, 0, 0, 256 * MiB, std::nullopt}},
        {"a quarter of the size is rounded up for the least step",
         {32 * GiB, 20 * GiB, 1200 * MiB, 1200 * MiB, 1200 * MiB},
         {3435973836, 20 * GiB - 3435973836, 512 * MiB, 512 * MiB, 1712 * MiB}},
        {"a step that rounds below the least step: cannot grow",
         {32 * GiB, 3435973836 + 300 * MiB, 1200 * MiB, 1200 * MiB, 1200 * MiB},
         {3435973836, 300 * MiB, 256 * MiB, 512 * MiB, std::nullopt}},
        {"more used than the sizes: what the disks may fill stops at 0",
         {16 * GiB, 12 * GiB, 1 * GiB, 2 * GiB, 1 * GiB},
         {2 * GiB, 10 * GiB, 512 * MiB, 256 * MiB, 1536 * MiB}},
        {"no memory figures at all",
         {0, 0, 0, 0, 1 * GiB},
         {2 * GiB, 0, 0, 256 * MiB, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_growth(c.figures), c.want) << c.what;
}

TEST(PlanGrowth, TakesItsFiguresFromTheWholeStatus) {
    protocol::Status status;
    status.memory = {16 * GiB, 12 * GiB, 1 * GiB};
    protocol::Disk mine;
    mine.size = 1 * GiB;
    mine.used = 10 * MiB;
    protocol::Disk other;
    other.size = 3 * GiB;
    other.used = 1 * GiB;
    status.disks = {other, mine};
    EXPECT_EQ(grow_figures(status, mine), (GrowFigures{16 * GiB, 12 * GiB, 4 * GiB, 1 * GiB + 10 * MiB, 1 * GiB}));

    // Sums stop at the largest value instead of wrapping.
    other.size = UINT64_MAX - 1;
    other.used = UINT64_MAX;
    status.disks = {other, mine};
    EXPECT_EQ(grow_figures(status, mine), (GrowFigures{16 * GiB, 12 * GiB, UINT64_MAX, UINT64_MAX, 1 * GiB}));
}

}  // namespace
}  // namespace cli
