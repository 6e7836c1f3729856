// A new name in a folder (a file renamed into place, a folder made) lasts a
// power cut only once the folder itself is flushed: syncing the file keeps
// its bytes, not the entry that names it. Everything either program puts in
// place, and answers or exits on as done, goes through these.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// Flushes the folder open as `folder` (its entries, as renamed or made).
Result<void> sync_folder(int folder);
// The same for the folder at `path`.
Result<void> sync_folder_at(const std::string& path);

// Makes `path` and its missing parents (`mode` before the umask); each folder
// made here is flushed into its parent before this returns.
Result<void> make_dirs_synced(const std::string& path, mode_t mode);

}  // namespace base
