// SIGTERM and SIGINT stop the daemon in order: they are blocked in every
// thread and taken by one watcher, which saves what must be saved and exits.
#pragma once

#include <functional>

#include "base/error.h"

namespace volimod {

// Call before any other thread exists, so that every thread inherits the mask.
base::Result<void> block_stop_signals();

// Starts the watcher: on the first stop signal it runs `stop`, then ends the
// process with status 0. Disks stay mounted.
base::Result<void> start_signal_watcher(std::function<void()> stop);

}  // namespace volimod
