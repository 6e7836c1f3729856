// Interrupts during work that must not be left half done (a file being
// saved, a disk being filled): while a guard lives, SIGINT, SIGTERM and
// SIGHUP only note that the user asked to stop. The work looks at the note
// at its next step and gives up as it would on a failure, undoing what it
// made; the entry then ends the program by the signal itself, so the shell
// sees the usual status (130 for SIGINT, 143 for SIGTERM).
#pragma once

#include <array>
#include <csignal>

#include "base/error.h"

namespace cli {

class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> previous_{};
    std::array<bool, 3> taken_{};
};

// Whether a guarded signal arrived.
bool interrupted();
// The failure of work given up for it.
base::Result<void> stop_if_interrupted();
// Ends the program by the signal that arrived, if one did; returns
// otherwise.
void end_if_interrupted();

}  // namespace cli
