// The steps of start-up and stop that the other parts of the daemon fill in.
// main.cpp runs them in order; each step reports its own failures and none
// stops the daemon.
#pragma once

#include "base/error.h"
#include "daemon/state.h"

namespace volimod {

// Save intervals, startup entries (keys given to entries without one) and the
// usage history, from the state folder.
void load_state_files(Daemon& daemon);

// Takes in the disks left mounted by an earlier run, waiting at most 2 seconds.
void adopt_mounted_disks(Daemon& daemon);

// The usage sampler, the saving timer and the sleep watcher (the signal
// watcher is started before them by main). A thread that cannot be made is
// returned as the error; main then exits 1.
base::Result<void> start_workers(Daemon& daemon);

// Removes the empty folders left by disks that vanished; waits at most 5 seconds.
void clean_left_over_folders(Daemon& daemon);

// Makes the startup disks in families; waits at most 10 seconds.
void make_startup_disks(Daemon& daemon);

// Run by the signal watcher before the process exits: saves the usage history
// and the files of every disk that keeps them.
void stop_daemon(Daemon& daemon);

}  // namespace volimod
