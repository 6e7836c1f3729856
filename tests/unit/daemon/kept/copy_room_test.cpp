/*
 * Tests plan_room, which decides whether a new copy needing some bytes may be written into the
 * saved folder's room, and which earlier copies to delete first. A table of cases builds each ask
 * in MiB through small helpers and checks the refusal reason and the names taken, in order; a
 * second test checks the per-user share.
 */
#include "daemon/kept/copy_room.h"

#include <gtest/gtest.h>

namespace {

using volimod::plan_room;
using volimod::RoomAsk;
using volimod::Short;
using volimod::TakeableCopy;
using volimod::UserCopies;

constexpr uint64_t kMiB = 1ull << 20;

constexpr uint32_t kAlice = 1001, kBob = 1002, kCarol = 1003;

// One row: its label for the trace, the ask, the expected refusal and the expected copies to
// delete, in order.
struct Case {
    const char* what;
    RoomAsk ask;
    Short refused;
    std::vector<std::string> take;
};

TakeableCopy copy(const char* name, uint64_t mib) { return {name, mib * kMiB}; }

RoomAsk ask(uint64_t room, uint64_t free, uint64_t need, uint32_t owner = kAlice) {
    RoomAsk made;
    made.room = room * kMiB;
    made.free = free * kMiB;
    made.need = need * kMiB;
    made.owner = owner;
    return made;
}

// Sets the size of the disk's last copy, kept, the copies this save's rotation would delete,
// listed oldest first in the cases, and last_goes, all sizes in MiB.
RoomAsk with_last(RoomAsk made, uint64_t last, uint64_t kept, std::vector<TakeableCopy> rotated, bool goes = false) {
    made.last = last * kMiB;
    made.kept = kept * kMiB;
    made.rotated = std::move(rotated);
    made.last_goes = goes;
    return made;
}

// Records a user's fixed bytes and their earlier copies that may be taken; a second call for the
// same user replaces the first.
RoomAsk with_user(RoomAsk made, uint32_t user, uint64_t fixed, std::vector<TakeableCopy> earlier = {}) {
    made.users[user] = UserCopies{fixed * kMiB, std::move(earlier)};
    return made;
}

TEST(CopyRoom, ACopyIsRefusedOnlyWhenItCannotBeMadeToFit) {
    // Worked case: room 68 MiB, 8 free, 20 needed; deleting k.1.tar frees 20 for 28, enough. With
    // 30 needed and 20 kept, the same 28 falls short, so it is refused as over_share and nothing
    // is deleted.
    const std::vector<Case> cases = {
        {"a copy that fits in the free room takes nothing", ask(68, 48, 20), Short::none, {}},
        {"the earlier copy this save's rotation deletes makes room first",
         with_last(ask(68, 8, 20), 20, 20, {copy("k.1.tar", 20)}), Short::none, {"k.1.tar"}},
        {"with no earlier copies kept, all of them make room, oldest first; the last copy stays",
         with_last(ask(68, 8, 30), 20, 0, {copy("k.1.tar", 20), copy("k.2.tar", 20)}, true), Short::none,
         {"k.1.tar", "k.2.tar"}},
        {"what would not fit even then takes nothing and asks for fewer copies",
         with_last(ask(68, 8, 30), 20, 20, {copy("k.1.tar", 20)}), Short::over_share, {}},
        {"alone, a user over the room gives up the oldest earlier copies of their other disks",
         with_user(ask(100, 20, 30), kAlice, 50, {copy("o.1.tar", 10), copy("o.2.tar", 10), copy("o.3.tar", 10)}),
         Short::none, {"o.1.tar"}},
        {"a user within their share takes the earlier copies of one over theirs, oldest first",
         with_user(with_user(ask(96, 16, 20, kBob), kAlice, 40, {copy("a.1.tar", 40)}), kBob, 0), Short::none,
         {"a.1.tar"}},
        {"a user within their share takes nothing from one within theirs, and finds too little room",
         with_user(with_user(ask(96, 4, 20, kBob), kAlice, 40, {copy("a.1.tar", 8)}), kBob, 20), Short::too_little_room,
         {}},
        {"a user who keeps files but has no copy shrinks no one's share",
         with_user(with_last(ask(168, 78, 30), 30, 30, {copy("a.1.tar", 30)}), kBob, 0), Short::none, {}},
        {"over their share, a user's copy that fits is written all the same",
         with_user(with_last(ask(168, 76, 30), 30, 30, {copy("a.1.tar", 30)}), kBob, 1), Short::none, {}},
        {"last copies within the share take any free room",
         with_user(with_user(ask(168, 98, 20), kAlice, 60), kBob, 10), Short::none, {}},
        {"last copies past the share leave the room other users' shares still need",
         with_user(with_user(ask(168, 78, 20), kAlice, 80), kBob, 10), Short::over_share, {}},
        {"room no one else's share needs may take last copies past the share",
         with_user(with_user(ask(168, 78, 20), kAlice, 80), kBob, 80), Short::none, {}},
        {"copies of users over their share are taken only down to it",
         with_user(with_user(with_user(ask(90, 0, 20, kCarol), kAlice, 10,
                                       {copy("a.1.tar", 10), copy("a.2.tar", 10), copy("a.3.tar", 10)}),
                             kBob, 40, {copy("b.1.tar", 10)}),
                   kCarol, 0),
         Short::none, {"a.1.tar", "b.1.tar"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = plan_room(c.ask);
        EXPECT_EQ(plan.refused, c.refused);
        EXPECT_EQ(plan.take, c.take);
    }
}

TEST(CopyRoom, TheShareIsTheRoomAmongUsersWithCopies) {
    // Alone, the saving user's share is all 168 MiB.
    auto alone = plan_room(with_user(ask(168, 168, 1), kBob, 0));
    EXPECT_EQ(alone.share, 168 * kMiB);
    auto two = plan_room(with_user(ask(168, 100, 1), kBob, 1));
    // Bob, who has a copy, and the saving Alice split 168 MiB into two shares of 84.
    EXPECT_EQ(two.share, 84 * kMiB);
    auto first_of_theirs = plan_room(with_user(ask(168, 100, 1, kCarol), kBob, 1));
    EXPECT_EQ(first_of_theirs.share, 84 * kMiB) << "the saving user counts though they have no copy yet";
}

}  // namespace
