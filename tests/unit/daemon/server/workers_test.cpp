#include "daemon/server/workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace daemon {
namespace {

// Jobs that all wait for one another: each must get a thread of its own at
// once, never a place in a queue behind a busy thread.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;

    bool arrive_and_wait(int all) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= all; });
    }
};

TEST(Workers, EveryJobRunsAtOnceWhateverTheOthersDo) {
    struct Case {
        int rounds;
        int at_once;
    };
    for (Case c : {Case{1, 1}, Case{3, 8}, Case{2, 64}}) {
        SCOPED_TRACE(testing::Message() << c.rounds << " rounds of " << c.at_once);
        // Never freed, as in the daemon: its threads wait on it for good.
        Workers& workers = *new Workers;
        for (int round = 0; round < c.rounds; ++round) {
            Gate gate;
            std::atomic<int> met = 0, done = 0;
            for (int i = 0; i < c.at_once; ++i) {
                ASSERT_TRUE(workers.run([&] {
                    if (gate.arrive_and_wait(c.at_once)) ++met;
                    ++done;
                }));
            }
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (done < c.at_once && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(met, c.at_once);
            ASSERT_EQ(done, c.at_once);
            // Waiting threads take the next round.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace
}  // namespace daemon
