// Makes the tree an archive holds inside a folder, never reaching outside it.
#pragma once

#include "base/error.h"
#include "files/stream.h"

namespace files {

// root: a handle of the folder that receives the tree. keep_owners gives
// every entry its archived owner and group (the daemon, as root); without
// it everything made belongs to the caller. A failure leaves what was made
// so far; the caller decides what becomes of it.
base::Result<void> restore_disk_archive(Source& archive, int root, bool keep_owners);

}  // namespace files
