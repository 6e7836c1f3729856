#include "daemon/startup.h"

namespace daemon {

void load_state_files(Daemon& /*daemon*/) {}

void adopt_mounted_disks(Daemon& /*daemon*/) {}

base::Result<void> start_workers(Daemon& /*daemon*/) { return {}; }

void clean_left_over_folders(Daemon& /*daemon*/) {}

void make_startup_disks(Daemon& /*daemon*/) {}

void stop_daemon(Daemon& /*daemon*/) {}

}  // namespace daemon
