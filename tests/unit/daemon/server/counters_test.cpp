/*
 * Checks the limits of ConnectionCounters: eight open connections per user ID, sixty-four in all
 * with root held to the same total, and that leave gives a count back, drops a user's entry at
 * zero and never goes below zero.
 */
#include "daemon/server/counters.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionCounters, EightPerUserAndSixtyFourInAll) {
    volimod::ConnectionCounters counters;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(counters.enter(1000));
    EXPECT_FALSE(counters.enter(1000));
    EXPECT_TRUE(counters.enter(1001));  // another user is served
    counters.leave(1000);
    EXPECT_TRUE(counters.enter(1000));  // a count given back makes room

    // Nine slots are held by users 1000 and 1001 at this point, so the loop fills the other 55
    // with one new user each.
    for (uint32_t uid = 2000; counters.total() < 64; ++uid) ASSERT_TRUE(counters.enter(uid));
    EXPECT_FALSE(counters.enter(3000));
    EXPECT_FALSE(counters.enter(0));  // root too
}

TEST(ConnectionCounters, EntriesGoAtZero) {
    volimod::ConnectionCounters counters;
    ASSERT_TRUE(counters.enter(7));
    ASSERT_TRUE(counters.enter(7));
    counters.leave(7);
    EXPECT_EQ(counters.of(7), 1u);
    counters.leave(7);
    EXPECT_EQ(counters.of(7), 0u);
    EXPECT_EQ(counters.total(), 0u);
    counters.leave(7);  // never below zero
    EXPECT_EQ(counters.total(), 0u);
}

}  // namespace
