/*
 * Reports whether the wall clock was set since earlier checks, with a timer made and armed only on
 * the first check, under the lock. Each check reads the timer: nothing read means unchanged,
 * ECANCELED means the clock was set, so the timer is armed again and the generation grows. Any
 * other failure gives up for good: the descriptor is closed, and every later check reports an
 * unwatched clock with the generation it had reached.
 */
#include "daemon/kept/clock_watch.h"

#include <cerrno>
#include <ctime>
#include <limits>
#include <sys/timerfd.h>

#include "base/log.h"
#include "base/sys.h"

namespace volimod {

ClockTimer ClockTimer::real() {
    ClockTimer timer;
    timer.make = []() -> base::Result<base::Fd> {
        int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) return base::fail_errno();
        return base::Fd(fd);
    };
    timer.arm = [](int fd) -> base::Result<void> {
        itimerspec when{};
        when.it_value.tv_sec = std::numeric_limits<time_t>::max();
        if (::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) < 0)
            return base::fail_errno();
        return {};
    };
    // A successful read or EAGAIN both count as no setting; any other error number, ECANCELED
    // among them, goes to check.
    timer.read = [](int fd) -> int {
        uint64_t expirations;
        auto n = base::sys::read_some(fd, &expirations, sizeof expirations);
        if (n || n.error().code == EAGAIN) return 0;
        return n.error().code;
    };
    return timer;
}

void ClockWatch::give_up(int err) {
    fd_.reset();
    base::log_warning("the clock cannot be watched, so the files of disks are saved whatever their times say: {}",
                      base::system_error_text(err));
}

ClockCheck ClockWatch::check() {
    std::lock_guard guard(lock_);
    if (!started_) {
        // Set before trying, so a timer that could not be made or armed is not tried again at
        // later checks.
        started_ = true;
        auto made = timer_.make();
        if (!made) {
            give_up(made.error().code);
        } else if (auto armed = timer_.arm(made->get()); !armed) {
            give_up(armed.error().code);
        } else {
            fd_ = std::move(*made);
        }
    }
    if (!fd_) return {false, generation_};

    int err = timer_.read(fd_.get());
    if (err == 0) return {true, generation_};
    if (err == ECANCELED) {
        // Armed again so that the next setting of the clock is reported too.
        if (auto armed = timer_.arm(fd_.get()); !armed) {
            give_up(armed.error().code);
            return {false, generation_};
        }
        // For example, a first setting moves the generation from 0 to 1, so a check taken before
        // it no longer matches one taken after.
        return {true, ++generation_};
    }
    give_up(err);
    return {false, generation_};
}

ClockWatch& clock_watch() {
    static ClockWatch watch;
    return watch;
}

}  // namespace volimod
