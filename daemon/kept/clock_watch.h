// Notices when the wall clock is set, so that saving stops trusting file
// times compared across such a jump. A CLOCK_REALTIME timer armed at the
// end of time with cancel-on-set never expires, but its read fails with
// ECANCELED once the clock was set.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "base/fd.h"

namespace volimod {

struct ClockCheck {
    bool watched = false;
    uint64_t generation = 0;

    bool operator==(const ClockCheck&) const = default;
};

// What the watch does with its timer; the real ones use timerfd.
struct ClockTimer {
    std::function<base::Result<base::Fd>()> make;
    std::function<base::Result<void>(int timer)> arm;
    // 0 when nothing changed (a read or EAGAIN), else the error number.
    std::function<int(int timer)> read;

    static ClockTimer real();
};

class ClockWatch {
public:
    explicit ClockWatch(ClockTimer timer = ClockTimer::real()) : timer_(std::move(timer)) {}

    // Whether the clock is watched, and how many times it was set so far.
    // The same generation at two checks, watched both times, means the
    // clock was not set in between.
    ClockCheck check();

private:
    void give_up(int err);

    ClockTimer timer_;
    std::mutex lock_;
    bool started_ = false;
    base::Fd fd_;
    uint64_t generation_ = 0;
};

// The process's one clock watch.
ClockWatch& clock_watch();

}  // namespace volimod
