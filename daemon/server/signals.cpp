#include "daemon/server/signals.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "daemon/support/thread.h"

namespace volimod {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

[[noreturn]] void watch(const std::function<void()>& stop) {
    sigset_t set = stop_signals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    stop();
    std::fflush(nullptr);
    // Not exit(): the other threads go on running, and must not see static
    // objects destroyed under them.
    _exit(0);
}

}  // namespace

base::Result<void> block_stop_signals() {
    sigset_t set = stop_signals();
    int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (error != 0) return std::unexpected(base::Error::system(error));
    return {};
}

base::Result<void> start_signal_watcher(std::function<void()> stop) {
    return start_thread([stop = std::move(stop)] { watch(stop); });
}

}  // namespace volimod
