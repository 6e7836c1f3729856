// The daemon's shared state: made once at start-up, shared by every thread,
// never freed (the process exit ends it).
#pragma once

#include <mutex>

#include "daemon/counters.h"
#include "daemon/disks.h"
#include "daemon/users.h"

namespace daemon {

struct Daemon {
    // The registry lock guards the disk registry, the disks being made, the
    // startup entries and the save intervals. It is never held together with
    // the counters' or the user-name cache's lock: settle the user name first.
    std::mutex registry;
    Registry disks;  // under `registry`

    // Each with a lock of its own.
    ConnectionCounters connections;
    UserNames user_names;
};

}  // namespace daemon
