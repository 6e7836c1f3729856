// The daemon's shared state: made once at start-up, shared by every thread,
// never freed (the process exit ends it).
#pragma once

#include <mutex>

#include "daemon/kept/copy_locks.h"
#include "daemon/kept/copy_room.h"
#include "daemon/server/counters.h"
#include "daemon/disks/registry.h"
#include "daemon/startup/entries.h"
#include "daemon/history/history.h"
#include "daemon/startup/intervals.h"
#include "daemon/startup/keys_in_use.h"
#include "daemon/support/user_names.h"
#include "daemon/server/acceptors.h"

namespace volimod {

struct Daemon {
    // The registry lock guards the disk registry, the disks being made, the
    // startup entries and the save intervals. It is never held together with
    // the counters' or the user-name cache's lock: settle the user name first.
    std::mutex registry;
    Registry disks;  // under `registry`
    std::vector<Entry> entries;  // under `registry`, in the file's order
    Intervals intervals;         // under `registry`
    StateFile entries_file{"/var/lib/volimo/startup.json"};         // written under `registry`
    StateFile intervals_file{"/var/lib/volimo/save-intervals.json"};  // written under `registry`

    // Taken after the registry lock, never before it.
    KeysInUse keys_in_use;
    // The locks of the saved copies, one for each key: taken before the
    // registry lock, by saves, by bringing a copy back on request and by the
    // requests that remove startup entries with their copies. A thread that
    // holds a key never waits for a second (copy_room only tries).
    CopyLocks saved_copies;
    // The room the saves being written hold in the saved folder: each save
    // is granted its room under this ledger's lock (copy_room.h).
    RoomLedger copy_room;

    // The usage history has a lock of its own, never held together with the
    // registry lock. Savers make the file's text under it, then take the
    // writing lock and let the history go while the file is written.
    std::mutex history_lock;
    UsageHistory history;  // under `history_lock`
    std::mutex history_writing;
    StateFile history_file{kHistoryPath};  // written under `history_writing`

    // Each with a lock of its own.
    ConnectionCounters connections;
    UserNames user_names;
    Acceptors acceptors;  // serve the connections
};

}  // namespace volimod
