// Saving the files of startup disks that keep them: one save of one disk,
// and the passes of the saving timer, of sleep and of the daemon's stop.
#pragma once

#include <string>

#include "daemon/support/decision.h"
#include "daemon/state.h"

namespace volimod {

// Whether a save is spared when nothing on the disk changed since its last copy.
enum class SaveWhen { changed, always };

// Saves the disk whose startup entry has `key`. `name` names the disk in the
// refusals "not-kept" and "copies-on-hold".
Decision<void> save_disk_files(Daemon& daemon, const std::string& key, const std::string& name, SaveWhen when);

// Which disks a pass saves: those due by their owner's save interval (the
// saving timer's), or every disk that keeps its files (sleep and stop).
enum class SavePass { due_by_interval, every_kept_disk };

// Saves the disks of the pass one after another. Failures are logged.
void save_due_disks(Daemon& daemon, SavePass pass);

// The saving timer's thread: a pass every 30 seconds, sleeping first.
[[noreturn]] void run_saving_timer(Daemon& daemon);

// The "save" request: the disk's files saved now, changed or not.
Decision<protocol::Disk> save_request(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref);

}  // namespace volimod
