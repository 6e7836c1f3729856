// The private folder a redirect leads to, made below a disk's root. The disk
// may be open to all, so every step is taken by handle: no link is followed,
// no other mount is entered, and a folder someone else made is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace user {

// Makes (or takes, when it is the user's already) `name` below the root of
// the disk mounted at `mount_point` whose mount ID is `disk_id`; the folder
// ends up private to the user, the folders above it closed to others'
// writes. The result is `mount_point` joined with `name`.
base::Result<std::string> make_disk_folder(const std::string& mount_point, uint64_t disk_id, std::string_view name);

}  // namespace user
