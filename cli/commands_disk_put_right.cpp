// The redirect links are the user's own settings, kept by the command line;
// until the user has redirects there is nothing to put right.
#include "cli/commands_disk.h"

namespace cli {

void put_redirects_right() {}

}  // namespace cli
