// The root folder of a disk found in the status, opened by the user and made
// sure of: the folder must still be that disk's mount, and the daemon must
// still know the disk under the same key. Commands that read or write a
// disk's files themselves work only through this handle.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "protocol/records.h"

namespace cli {

// `reference` is how the disk was found, so that it is found again the same
// way. Fails with "{} is no longer at {}" (the name, the mount point) when
// another disk or folder took its place.
base::Result<base::Fd> open_disk_root(const protocol::Disk& disk, std::string_view reference);

}  // namespace cli
