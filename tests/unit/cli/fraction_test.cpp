#include <gtest/gtest.h>

#include <cstdint>

#include "cli/fraction.h"

namespace cli {
namespace {

TEST(Fraction, WholePercentIsCutAndNeverAboveAll) {
    struct Case {
        uint64_t done, total;
        unsigned percent;
    };
    for (const Case& c : {
             Case{0, 10, 0},
             Case{5, 10, 50},
             Case{99, 100, 99},
             Case{100, 100, 100},
             Case{101, 100, 100},  // what was told as done may pass the estimate
             Case{0, 0, 100},      // nothing to do is all done
             Case{UINT64_MAX - 1, UINT64_MAX, 99},
             Case{UINT64_MAX / 2, UINT64_MAX, 49},
         }) {
        SCOPED_TRACE(testing::Message() << c.done << " of " << c.total);
        EXPECT_EQ(whole_percent(c.done, c.total), c.percent);
    }
}

}  // namespace
}  // namespace cli
