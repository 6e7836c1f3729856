// Files kept by either program are replaced whole: written under a temporary
// name in the same folder, flushed, and renamed over the old one, so a crash
// leaves either the old file or the new one, never half of one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// Writes `text` to `path` atomically. The temporary is "{name}.{pid}-{n}.new",
// created exclusively; after 100 names that all exist it fails with
// "already exists". On failure the temporary is removed and `path` unchanged.
// The modes are those given before the process's umask: a user's own files
// take the defaults, and the daemon keeps its state to itself.
struct FileModes {
    mode_t file = 0666;
    mode_t folder = 0777;
};
Result<void> atomic_replace(const std::string& path, std::string_view text, FileModes modes = {});

// Removes the temporaries that writes of `path` left when their process was
// killed between creating and renaming them ("{name}.{pid}-{n}.new" in the
// same folder). Only for a file that nothing else writes meanwhile: the
// daemon calls it for its state files before it writes any.
void remove_left_temporaries(const std::string& path);

// Loads a state file. A missing file is empty: `parse` is not called and the
// result is false. A leading UTF-8 byte order mark is skipped. A file that
// cannot be read, or that `parse` rejects (returns false), is renamed aside
// to "{path}.{seconds}.unreadable", or "{path}.{seconds}-{n}.unreadable" when
// that name is held already (a failed rename is ignored), and counts as
// empty. Returns true when `parse` accepted the file.
bool load_state_file(const std::string& path, const std::function<bool(std::string_view)>& parse);

}  // namespace base
