/*
 * Checks how far a RAM disk may grow. grow_figures gathers memory figures and the summed sizes and
 * use of every disk from a status. plan_growth turns those figures into a reserve, the room left,
 * a step, the least useful step and, if the step is large enough, a new size.
 */
#include "cli/commands/grow_step.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

TEST(PlanGrowth, ByTheStatusFigures) {
    struct Case {
        const char* what;
        GrowFigures figures;  // total, available, sizes, used, size
        Growth want;          // reserve, room, step, least, new size
    };
    // Reserve is the larger of 2 GiB and a tenth of total. Room is available minus the reserve
    // minus what the disks may still fill (sizes less used, floored at 0), with the result floored
    // at 0. Step is the least of half the size (at least 256 MiB), the room, and three quarters of
    // total less sizes, rounded down to 256 MiB. Least is a quarter of the size rounded up to 256
    // MiB. In case one, 12 − 2 − 1 gives 9 GiB of room, and the step is min(512 MiB, 9 GiB, 11
    // GiB) = 512 MiB.
    const Case cases[] = {
        {"1 GB on 16 GB with 12 GB available, nothing written: half its size",
         {16 * kGiB, 12 * kGiB, 1 * kGiB, 0, 1 * kGiB},
         {2 * kGiB, 9 * kGiB, 512 * kMiB, 256 * kMiB, 1536 * kMiB}},
        {"the same with 100 MB written: the disk's free part is all that is set aside",
         {16 * kGiB, 12 * kGiB, 1 * kGiB, 100 * kMiB, 1 * kGiB},
         {2 * kGiB, 9 * kGiB + 100 * kMiB, 512 * kMiB, 256 * kMiB, 1536 * kMiB}},
        {"already three quarters of the memory: the third bound is 0",
         {16 * kGiB, 15 * kGiB, 12 * kGiB, 12 * kGiB, 12 * kGiB},
         {2 * kGiB, 13 * kGiB, 0, 3 * kGiB, std::nullopt}},
        {"more than three quarters: the bound stops at 0",
         {16 * kGiB, 15 * kGiB, 13 * kGiB, 13 * kGiB, 13 * kGiB},
         {2 * kGiB, 13 * kGiB, 0, 3328 * kMiB, std::nullopt}},
        {"just below three quarters: the step is what is left, rounded down",
         {16 * kGiB, 15 * kGiB, 11 * kGiB + 512 * kMiB, 11 * kGiB + 512 * kMiB, 11 * kGiB + 512 * kMiB},
         {2 * kGiB, 13 * kGiB, 512 * kMiB, 3 * kGiB, std::nullopt}},
        {"a large memory reserves a tenth of it",
         {64 * kGiB, 40 * kGiB, 4 * kGiB, 0, 4 * kGiB},
         {6871947673, 40 * kGiB - 6871947673 - 4 * kGiB, 2 * kGiB, 1 * kGiB, 6 * kGiB}},
        {"a small disk steps at least 256 MB",
         {16 * kGiB, 12 * kGiB, 16 * kMiB, 0, 16 * kMiB},
         {2 * kGiB, 10 * kGiB - 16 * kMiB, 256 * kMiB, 256 * kMiB, 272 * kMiB}},
        {"room below half the size: the room, rounded down",
         {8 * kGiB, 2 * kGiB + 400 * kMiB, 1 * kGiB, 1 * kGiB, 1 * kGiB},
         {2 * kGiB, 400 * kMiB, 256 * kMiB, 256 * kMiB, 1280 * kMiB}},
        {"room below 256 MB: cannot grow",
         {8 * kGiB, 2 * kGiB + 200 * kMiB, 1 * kGiB, 1 * kGiB, 1 * kGiB},
         {2 * kGiB, 200 * kMiB, 0, 256 * kMiB, std::nullopt}},
        {"less available than the reserve: no room at all",
         {8 * kGiB, 1 * kGiB, 1 * kGiB, 1 * kGiB, 1 * kGiB},
         {2 * kGiB, 0, 0, 256 * kMiB, std::nullopt}},
        {"other disks' free parts take the room",
         {16 * kGiB, 6 * kGiB, 5 * kGiB, 1 * kGiB, 1 * kGiB},
         {2 * kGiB, 0, 0, 256 * kMiB, std::nullopt}},
        {"a quarter of the size is rounded up for the least step",
         {32 * kGiB, 20 * kGiB, 1200 * kMiB, 1200 * kMiB, 1200 * kMiB},
         {3435973836, 20 * kGiB - 3435973836, 512 * kMiB, 512 * kMiB, 1712 * kMiB}},
        {"a step that rounds below the least step: cannot grow",
         {32 * kGiB, 3435973836 + 300 * kMiB, 1200 * kMiB, 1200 * kMiB, 1200 * kMiB},
         {3435973836, 300 * kMiB, 256 * kMiB, 512 * kMiB, std::nullopt}},
        {"more used than the sizes: what the disks may fill stops at 0",
         {16 * kGiB, 12 * kGiB, 1 * kGiB, 2 * kGiB, 1 * kGiB},
         {2 * kGiB, 10 * kGiB, 512 * kMiB, 256 * kMiB, 1536 * kMiB}},
        {"no memory figures at all",
         {0, 0, 0, 0, 1 * kGiB},
         {2 * kGiB, 0, 0, 256 * kMiB, std::nullopt}},
    };
    // A new size of size plus step appears only when the step reaches least. A zero step never
    // does, since least is never below 256 MiB.
    for (const Case& c : cases) EXPECT_EQ(plan_growth(c.figures), c.want) << c.what;
}

TEST(PlanGrowth, TakesItsFiguresFromTheWholeStatus) {
    protocol::Status status;
    status.memory = {16 * kGiB, 12 * kGiB, 1 * kGiB};
    protocol::Disk mine;
    mine.size = 1 * kGiB;
    mine.used = 10 * kMiB;
    protocol::Disk other;
    other.size = 3 * kGiB;
    other.used = 1 * kGiB;
    status.disks = {other, mine};
    // The sums cover every disk, including the one being grown: sizes are 3 + 1 GiB, and use is 1
    // GiB + 10 MiB.
    EXPECT_EQ(grow_figures(status, mine), (GrowFigures{16 * kGiB, 12 * kGiB, 4 * kGiB, 1 * kGiB + 10 * kMiB, 1 * kGiB}));

    // Sums stop at the largest value instead of wrapping.
    other.size = UINT64_MAX - 1;
    other.used = UINT64_MAX;
    status.disks = {other, mine};
    // UINT64_MAX − 1 plus 1 GiB, and UINT64_MAX plus 10 MiB, both stop at UINT64_MAX.
    EXPECT_EQ(grow_figures(status, mine), (GrowFigures{16 * kGiB, 12 * kGiB, UINT64_MAX, UINT64_MAX, 1 * kGiB}));
}

}  // namespace
}  // namespace cli
