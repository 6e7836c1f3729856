#include "cli/interrupts.h"

#include <atomic>

namespace cli {

namespace {

// The signal that arrived, 0 while none did.
std::atomic<int> arrived{0};

extern "C" void note_signal(int signal) {
    int none = 0;
    arrived.compare_exchange_strong(none, signal);
}

}  // namespace

InterruptGuard::InterruptGuard() {
    struct sigaction action{};
    action.sa_handler = note_signal;
    // The work's own calls go on; it looks at the note between its steps.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) {
        if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0) continue;
        // A signal the program was started to ignore (a job in the
        // background of a script) stays ignored.
        if (previous_[i].sa_handler == SIG_IGN) continue;
        taken_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

InterruptGuard::~InterruptGuard() {
    for (size_t i = 0; i < kSignals.size(); ++i)
        if (taken_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
}

bool interrupted() { return arrived.load() != 0; }

base::Result<void> stop_if_interrupted() {
    if (interrupted()) return base::fail("interrupted");
    return {};
}

void end_if_interrupted() {
    int signal = arrived.load();
    if (signal == 0) return;
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
}

}  // namespace cli
