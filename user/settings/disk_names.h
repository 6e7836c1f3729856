// Disks named in an archive, found among the user's disks on this computer:
// names compared without regard to ASCII letter case, as people type them.
#pragma once

#include <string_view>

#include "protocol/records.h"

namespace user {

bool same_disk_name(std::string_view a, std::string_view b);

// The first of the caller's own mounted disks (owner is the caller) named
// `name`, in status order; null when none is.
const protocol::Disk* own_disk_named(const protocol::Status& status, std::string_view name);

// The first of the caller's startup disks whose description is named `name`.
const protocol::StartupDisk* startup_disk_named(const protocol::Status& status, std::string_view name);

}  // namespace user
