// What the disk commands share with the other commands that make, move or
// remove disks.
#pragma once

namespace cli {

// After a command that can move a disk's folder or remove a disk, the links
// of the user's redirected folders are put right: a link whose disk is gone
// gives its folder back, one whose disk moved follows it. Every such command
// calls this before it ends.
void put_redirects_right();

}  // namespace cli
