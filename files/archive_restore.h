// Makes the tree an archive holds inside a folder, never reaching outside it.
#pragma once

#include "base/error.h"
#include "files/stream.h"

namespace files {

// Who owns what a restore makes: the owner and group each entry was
// archived with (the daemon, as root), or the caller.
enum class Owners { archived, caller };

// root: a handle of the folder that receives the tree. A failure leaves what
// was made so far; the caller decides what becomes of it.
base::Result<void> restore_disk_archive(Source& archive, int root, Owners owners);

}  // namespace files
