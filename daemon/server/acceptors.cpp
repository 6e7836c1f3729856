#include "daemon/server/acceptors.h"

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <thread>

#include "base/retry.h"
#include "daemon/support/thread.h"

namespace volimod {

namespace {

// After an accept that fails for want of memory or descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

base::Fd accept_one(int listener) {
    while (true) {
        int fd = base::retry_interrupted([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
        if (fd >= 0) return base::Fd(fd);
        std::this_thread::sleep_for(kAcceptPause);
    }
}

}  // namespace

void Acceptors::run(int listener, Serve serve) {
    listener_ = listener;
    serve_ = std::move(serve);
    ++waiting_;
    accept_for_good();
}

void Acceptors::accept_for_good() {
    while (true) {
        serve_next();
        ++waiting_;
    }
}

void Acceptors::accept_until_enough_wait() {
    while (true) {
        serve_next();
        // Counted and checked in one step: of threads that finish at once,
        // as many stay as the bound leaves room for.
        if (waiting_.fetch_add(1) >= kMostWaiting) {
            --waiting_;
            return;
        }
    }
}

// Waits in accept (already counted in waiting_) and serves what comes.
void Acceptors::serve_next() {
    base::Fd connection = accept_one(listener_);
    // The last one out of accept starts another first. When no thread can
    // be made, this one comes back to accept once it has served.
    if (waiting_.fetch_sub(1) == 1) start_one();
    serve_(std::move(connection));
}

bool Acceptors::start_one() {
    ++waiting_;
    if (start_thread([this] { accept_until_enough_wait(); })) return true;
    --waiting_;
    return false;
}

}  // namespace volimod
