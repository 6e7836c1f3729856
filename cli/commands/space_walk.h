// What takes the space in one folder of a disk, read with the rights of the
// user who runs the command.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/commands/usage_screens.h"

namespace cli {

// The entries of the folder `relative` below `mount_point` (the mount point
// itself when empty), unsorted. Symbolic links are left out and never
// followed; a folder counts what lies below it on the same mount, not its
// own blocks; what is on another mount, or cannot be read, counts 0. A
// folder that cannot be opened or listed fails with "{folder}: {text}".
base::Result<std::vector<SpaceEntry>> read_space(const std::string& mount_point, const std::string& relative);

}  // namespace cli
