// The startup disks of an imported archive: those the user has none of the
// name of, made so that a disk inside another disk's folder, or filled from
// a seed folder on another disk, comes after that disk, and in passes, so
// that one that failed because another was not there yet gets another try.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/records.h"

namespace user {

struct PlannedDisk {
    protocol::DiskSpec spec;
    std::string mount_point;  // where the daemon will mount it
};

// The archive's disks but those named as one of the user's startup disks
// (ASCII letter case aside), each with its expected mount point: its folder,
// else the shared or the user's own folder joined with its name.
std::vector<PlannedDisk> startup_disks_to_make(const std::vector<protocol::DiskSpec>& archive,
                                               const protocol::Status& status);

// Repeatedly the first disk that no other remaining disk must precede: one
// whose mount point holds this one's (and is not the same) or holds its seed
// folder. Disks that wait for each other go in their own order.
std::vector<PlannedDisk> making_order(std::vector<PlannedDisk> disks);

// Makes one disk as a startup disk: the made disk, or the failure's text.
using MakeStartupDisk = std::function<base::Result<protocol::Disk>(const protocol::DiskSpec&)>;

// Makes the disks in passes, in order; another pass runs while the last one
// made some disk and some is left. The problems in the order they came up:
// "{name}: {seed problem}" for a made disk whose seed was not copied whole,
// then "{name}: {last failure}" for each disk never made.
std::vector<std::string> make_in_passes(const std::vector<PlannedDisk>& disks, const MakeStartupDisk& make);

}  // namespace user
