/*
 * Tests ClockWatch through a ClockTimer whose make, arm and read hooks follow a script, so clock
 * settings, failed reads and failed setup can be staged without touching the system clock. Each
 * check is compared with a ClockCheck pair, read here as whether the clock is still watched and
 * how many settings were counted so far; the last test uses the real timer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <sys/eventfd.h>

#include "daemon/kept/clock_watch.h"

namespace volimod {
namespace {

// A timer whose reads answer from a script, on a real descriptor.
struct ScriptedTimer {
    // Errors the next reads return, front first: 0 is a quiet read and ECANCELED one report of a
    // clock setting.
    std::deque<int> reads;
    int arms = 0;
    int arm_error = 0;
    int make_error = 0;

    ClockTimer timer() {
        ClockTimer timer;
        timer.make = [this]() -> base::Result<base::Fd> {
            if (make_error) return std::unexpected(base::Error::system(make_error));
            return base::Fd(::eventfd(0, EFD_CLOEXEC));
        };
        timer.arm = [this](int) -> base::Result<void> {
            ++arms;
            if (arm_error) return std::unexpected(base::Error::system(arm_error));
            return {};
        };
        timer.read = [this](int) {
            // An exhausted script reads as quiet, so later checks count no further setting.
            if (reads.empty()) return 0;
            int err = reads.front();
            reads.pop_front();
            return err;
        };
        return timer;
    }
};

TEST(ClockWatch, CountsEachSettingOnceAndArmsAgain) {
    ScriptedTimer script;
    // One cancelled read stands for any number of settings since the last
    // check: the kernel reports it once.
    script.reads = {0, ECANCELED, 0, ECANCELED};
    ClockWatch watch(script.timer());
    EXPECT_EQ(watch.check(), (ClockCheck{true, 0}));
    EXPECT_EQ(watch.check(), (ClockCheck{true, 1}));
    EXPECT_EQ(watch.check(), (ClockCheck{true, 1}));
    EXPECT_EQ(watch.check(), (ClockCheck{true, 2}));
    // Three arms fit one when watching starts and one after each of the two cancelled reads.
    EXPECT_EQ(script.arms, 3);
}

TEST(ClockWatch, StopsWatchingForGoodAfterAFailure) {
    ScriptedTimer script;
    script.reads = {ECANCELED, EIO};
    ClockWatch watch(script.timer());
    EXPECT_EQ(watch.check(), (ClockCheck{true, 1}));
    // After EIO the count stays at 1, and the quiet read scripted next does not bring the watch
    // back.
    EXPECT_EQ(watch.check(), (ClockCheck{false, 1}));
    script.reads = {0};
    EXPECT_EQ(watch.check(), (ClockCheck{false, 1}));
}

TEST(ClockWatch, UnwatchedWhenTheTimerCannotBeMadeOrArmed) {
    ScriptedTimer no_timer;
    no_timer.make_error = EMFILE;
    ClockWatch unmade(no_timer.timer());
    EXPECT_EQ(unmade.check(), (ClockCheck{false, 0}));

    ScriptedTimer no_arm;
    no_arm.arm_error = EINVAL;
    ClockWatch unarmed(no_arm.timer());
    EXPECT_EQ(unarmed.check(), (ClockCheck{false, 0}));
    EXPECT_EQ(unarmed.check(), (ClockCheck{false, 0}));
    // A failed arm is not retried: two checks leave the count of arms at 1.
    EXPECT_EQ(no_arm.arms, 1);
}

TEST(ClockWatch, TheRealTimerIsWatchedAndQuiet) {
    ClockWatch watch;
    EXPECT_EQ(watch.check(), (ClockCheck{true, 0}));
    EXPECT_EQ(watch.check(), (ClockCheck{true, 0}));
}

}  // namespace
}  // namespace volimod
