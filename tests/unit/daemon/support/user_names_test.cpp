/*
 * Tests UserNames, a cache in front of a lookup function that takes the current time as an
 * argument, so the test drives the clock. A name is kept for 600 seconds from its lookup, and once
 * 1024 names are held a miss on a new ID empties the cache before storing the new name. The fake
 * database counts lookups and answers an unknown ID with its number as text.
 */
#include "daemon/support/user_names.h"

#include <gtest/gtest.h>
#include <map>

namespace {

using Clock = volimod::UserNames::Clock;
using std::chrono::seconds;

// A user database whose names can change, counting its look-ups.
struct FakeDatabase {
    std::map<uint32_t, std::string> names;
    int lookups = 0;

    volimod::UserNames::Lookup lookup() {
        return [this](uint32_t uid) {
            ++lookups;
            auto it = names.find(uid);
            return it == names.end() ? std::to_string(uid) : it->second;
        };
    }
};

TEST(UserNames, KeepsANameFor600Seconds) {
    // names starts with a single ID and lookups at zero.
    FakeDatabase database{{{1000, "ann"}}};
    volimod::UserNames cache(database.lookup());
    Clock::time_point start{};
    EXPECT_EQ(cache.name_of(1000, start), "ann");
    database.names[1000] = "anne";
    // At 599 seconds the cached name comes back with no lookup; at 600 it counts as expired.
    EXPECT_EQ(cache.name_of(1000, start + seconds(599)), "ann");
    EXPECT_EQ(database.lookups, 1);
    EXPECT_EQ(cache.name_of(1000, start + seconds(600)), "anne");
    EXPECT_EQ(database.lookups, 2);
}

TEST(UserNames, EmptiesItselfAt1024Names) {
    FakeDatabase database;
    volimod::UserNames cache(database.lookup());
    Clock::time_point now{};
    for (uint32_t uid = 0; uid < 1024; ++uid) cache.name_of(uid, now);
    EXPECT_EQ(cache.size(), 1024u);
    // A hit at full size leaves the cache as it was.
    EXPECT_EQ(cache.name_of(5, now), "5");  // cached: no emptying
    EXPECT_EQ(cache.size(), 1024u);
    // A miss at 1024 names empties the cache, leaving only the new one.
    EXPECT_EQ(cache.name_of(5000, now), "5000");
    EXPECT_EQ(cache.size(), 1u);
}

TEST(UserNames, TheRealDatabase) {
    EXPECT_EQ(volimod::look_up_user_name(0), "root");
    // No system hands out the largest ID but one (the largest means "no user").
    EXPECT_EQ(volimod::look_up_user_name(4294967294u), "4294967294");
}

}  // namespace
