// Folders named with --redirect on create, put on the new disk as
// redirect add puts them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/records.h"
#include "user/redirects/redirects.h"
#include "user/redirects/target.h"

namespace cli {

// Puts each target's `folders` on the disk; each success that put a folder
// there is told (unless `json`), each failure warned of. The number of
// failures.
size_t put_redirects(const protocol::Disk& disk, const std::vector<user::RedirectTarget>& targets,
                     user::Folders folders, bool json);

// Each word is one target; each success that put a folder there is told
// (unless `json`), each failure warned of. The number of failures.
size_t put_typed_redirects(const protocol::Disk& disk, const std::vector<std::string>& words, bool json);

// One round of putting the links right, its problems printed; true while a
// startup disk with folders on it is being made (so another round is due).
bool put_redirects_right_once();

}  // namespace cli
