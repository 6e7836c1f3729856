// Startup disks: the entries tied to mounted disks, the requests that add
// them, the status's list of them, their state files at start, and the save
// intervals request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/disks/registry.h"
#include "daemon/startup/entry_rules.h"
#include "daemon/state.h"
#include "protocol/request.h"

namespace volimod {

// ----- under the registry lock

// Writes "startup.json" when the entries changed since the last write.
base::Result<void> write_entries(Daemon& daemon);
// Writes the entries; on failure puts `before` back and refuses with
// "the startup disks cannot be saved: {}".
Decision<void> save_entries_or_undo(Daemon& daemon, std::vector<Entry> before);
// For a request that already failed with `problem` and changed the entries:
// a failed save keeps the change and joins both texts.
protocol::Problem with_save_of_entries(Daemon& daemon, protocol::Problem problem);

DiskPlace place_of_disk(const Registry& registry, const MatchedDisk& disk);
std::optional<size_t> entry_of_disk(const Daemon& daemon, const MatchedDisk& disk);
// Fills in `startup` and `kept` of a status record from the entries.
void mark_startup(const Daemon& daemon, protocol::Disk& disk);
// Under the lock: a disk's status record with its startup state, as every
// "disk" answer gives it.
protocol::Disk status_of(const Daemon& daemon, const MatchedDisk& disk, uint32_t requester);
// The entries of `requester` named by the text (trimmed, ASCII case
// ignored) or placed at it. Root, finding none of its own, looks at all.
std::vector<size_t> entries_named(const Daemon& daemon, uint32_t requester, const std::string& text);
bool disk_of_entry_mounted(const Daemon& daemon, const Refreshed& refreshed, size_t index);
Decision<size_t> entry_by_ref(Daemon& daemon, const Refreshed& refreshed, uint32_t requester,
                              const protocol::DiskRef& ref, const std::optional<std::string>& key);
// The key of the entry a request names, looked up for its copies' lock: the
// lock is taken before the registry's, so the entry is found again under
// both and must still have this key.
Decision<std::string> entry_key_by_ref(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref,
                                       const std::optional<std::string>& key);
// Makes the disk a startup disk unless it is one (as "startup-add" does).
Decision<void> add_entry_of_disk(Daemon& daemon, const MatchedDisk& disk);
std::vector<protocol::StartupDisk> startup_list(const Daemon& daemon, const Refreshed& refreshed, uint32_t requester,
                                                const std::string& requester_name);

// ----- requests (each takes the locks it needs)

protocol::Disk with_startup(Daemon& daemon, protocol::Disk disk);
Decision<protocol::Disk> add_startup(Daemon& daemon, const protocol::request::StartupAdd& request, uint32_t requester);
Decision<void> set_save_interval(Daemon& daemon, uint32_t requester, uint32_t minutes);

// ----- start-up

// Loads both state files; keys are given to entries without one.
void load_startup_state(Daemon& daemon);

}  // namespace volimod
