#include "daemon/support/soon.h"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <memory>

namespace volimod {
namespace {

using namespace std::chrono_literals;

TEST(Soon, GivesTheResultOfAWorkerThatAnswersInTime) {
    auto answer = soon([] { return 42; }, 60s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 42);
}

TEST(Soon, TakesWorkThatOwnsWhatItCannotShare) {
    auto owned = std::make_unique<std::string>("kept");
    auto answer = soon([owned = std::move(owned)] { return *owned + " by the worker"; }, 60s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "kept by the worker");
}

// The worker cannot answer before the waiter has given up, so the wait ends
// empty; the worker then runs to its end on its own and frees what it owns.
TEST(Soon, DropsALateResultAndLetsTheWorkerFinishAlone) {
    auto release = std::make_shared<std::latch>(1);
    auto finished = std::make_shared<std::latch>(1);
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    {
        Soon<int> later = start_soon([release, finished, owned = std::move(owned)] {
            release->wait();
            finished->count_down();
            return *owned;
        });
        ASSERT_TRUE(later.started());
        EXPECT_FALSE(later.wait_until(SoonClock::now()).has_value());
    }
    release->count_down();
    finished->wait();
    // The worker's capture goes when its thread ends, shortly after.
    for (int i = 0; i < 5000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}

TEST(Soon, HandsTheResultOutOnce) {
    Soon<int> later = start_soon([] { return 1; });
    EXPECT_EQ(later.wait_for(60s), 1);
    EXPECT_FALSE(later.wait_until(SoonClock::now()).has_value());
}

TEST(Soon, AWorkerThatNeverStartedNeverAnswers) {
    Soon<int> never;
    EXPECT_FALSE(never.started());
    EXPECT_FALSE(never.wait_for(1ms).has_value());
}

}  // namespace
}  // namespace volimod
