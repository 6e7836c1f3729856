// Whether a kept disk changed since its last copy, so that a save can be
// spared: the "changed" test by file times and the look for programs that
// map the disk's files shared (whose writes move no file time).
#pragma once

#include <ctime>

#include "daemon/disks/holders.h"

namespace daemon {

// True when some entry of the disk has a modification or status-change time
// at or after `reference`, or the walk could not be finished; false only
// when the whole tree was seen unchanged. `root` is the disk's root folder.
bool changed_since(int root, timespec reference);

// True when another program maps a file of the disk shared, or when that
// could not be found out (the look failed, was late, or was not made).
bool mapped_shared(DiskDevice disk);

// The look itself, on the calling thread: true when found or unknown.
bool look_for_shared_maps(DiskDevice disk);

}  // namespace daemon
