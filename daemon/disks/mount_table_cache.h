// The mount table as last read, read again only when the kernel says it
// changed. Every request looks at the table, while disks come and go
// rarely: a poll of /proc/self/mountinfo reports any mount, unmount, move
// or change of mount options in the daemon's namespace since the last poll.
#pragma once

#include "base/error.h"
#include "daemon/disks/mounts.h"

namespace volimod {

// The same table read_mount_table() would give now.
base::Result<MountTable> current_mount_table();

}  // namespace volimod
