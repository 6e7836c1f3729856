// Saving the files of startup disks that keep them: one save of one disk,
// and the passes of the saving timer, of sleep and of the daemon's stop.
#pragma once

#include <string>

#include "daemon/support/decision.h"
#include "daemon/state.h"

namespace volimod {

// Saves the disk whose startup entry has `key`. With `only_if_changed` the
// save is spared when nothing on the disk changed since its last copy.
// `name` names the disk in the refusals "not-kept" and "copies-on-hold".
Decision<void> save_disk_files(Daemon& daemon, const std::string& key, const std::string& name,
                               bool only_if_changed);

// Saves every disk that keeps its files, one after another; `periodic` only
// those due by their owner's save interval. Failures are logged.
void save_due_disks(Daemon& daemon, bool periodic);

// The saving timer's thread: a pass every 30 seconds, sleeping first.
[[noreturn]] void run_saving_timer(Daemon& daemon);

// The "save" request: the disk's files saved now, changed or not.
Decision<protocol::Disk> save_request(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref);

}  // namespace volimod
