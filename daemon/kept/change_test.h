// Whether a kept disk changed since its last copy, so that a save can be
// spared: the "changed" test by file times. (Programs that write where no
// time or event shows it are found by `disks/writers.h`.)
#pragma once

#include <ctime>

#include "daemon/startup/entries.h"

namespace volimod {

// True when some entry of the disk has a status-change time at or after
// `reference`, or the walk could not be finished; false only when the whole
// tree was seen unchanged. `root` is the disk's root folder.
//
// Every change to an entry moves its status-change time, which no user can
// set; the modification time adds nothing, and one set in the future would
// count as a change at every save and rotate good copies away.
bool changed_since(int root, timespec reference);

// The reference after this thread has written files that must count as
// unchanged: the clock watch and the coarse real-time clock once it has
// passed the fine-grained time read now. Every time the kernel gave those
// files is at or before that (times handed out fine-grained may run up to a
// tick ahead of the coarse clock), and every later change gets a time at or
// after the coarse clock, so no change is missed. Waits a tick or so; when
// the coarse clock does not get there within a second (it was set back),
// the reference is not one taken while the clock was watched.
SaveReference reference_after_writes();

}  // namespace volimod
