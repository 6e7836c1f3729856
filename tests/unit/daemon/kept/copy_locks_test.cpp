#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "daemon/kept/copy_locks.h"

namespace volimod {
namespace {

// One key is held by one thread at a time; other keys are free meanwhile.
TEST(CopyLocks, OneKeyAtATimeAndOtherKeysFree) {
    CopyLocks locks;
    std::optional<CopyLocks::Held> held;
    held.emplace(locks, "aa");
    { auto other = locks.lock("bb"); }
    EXPECT_FALSE(locks.try_lock("aa").has_value()) << "a held key is only tried, never waited for";
    EXPECT_TRUE(locks.try_lock("bb").has_value());

    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        auto again = locks.lock("aa");
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken) << "the key was taken twice";
    held.reset();
    waiter.join();
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace volimod
