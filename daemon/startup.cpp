/*
 * Start-up and shutdown steps of the daemon: two hand their work to the adopt and cleanup code,
 * and the rest do nothing and report success.
 */
#include "daemon/startup.h"

#include "daemon/adopt.h"
#include "daemon/cleanup.h"

namespace daemon {

void load_state_files(Daemon& /*daemon*/) {}

void adopt_mounted_disks(Daemon& daemon) { take_in_mounted_disks(daemon); }

base::Result<void> start_workers(Daemon& /*daemon*/) { return {}; }

void clean_left_over_folders(Daemon& /*daemon*/) { clean_up_left_over_folders(); }

void make_startup_disks(Daemon& /*daemon*/) {}

void stop_daemon(Daemon& /*daemon*/) {}

}  // namespace daemon
