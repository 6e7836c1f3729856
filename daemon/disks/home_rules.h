// What a disk may take from its owner's home folder, by the home of the user
// database (a request's environment is not the daemon's to trust): a disk
// every user may write is never mounted in it, and no folder of keys in it
// is ever a seed.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/disks/names.h"
#include "protocol/records.h"

namespace volimod {

// A disk open to all at `folder` would put what anyone wrote where the
// owner's programs look (a folder on PATH, a configuration folder), and a
// startup disk would put it back at every start: refused (`failed`).
Decision<void> check_open_disk_folder(std::string_view folder, protocol::Access access, uint32_t owner);

// `folder` is one of the owner's key folders (base/key_folders.h), lies in
// one or holds one, as the home itself does. The path has no links on the
// way: the seed runs follow none.
bool seed_holds_keys(std::string_view folder, uint32_t owner);

}  // namespace volimod
