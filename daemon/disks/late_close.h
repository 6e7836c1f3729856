// Handles of unmounted disks, closed once the answer is out. The last handle
// of a detached tmpfs frees its whole file system as it closes, which takes
// a fraction of a second for a disk of 100,000 files: the user's eject is
// over when the disk is gone from the mount table, so the thread that served
// the request closes these after its answer and its connection.
#pragma once

#include "base/fd.h"

namespace volimod {

// Keeps `handle` open until this thread calls close_late_handles (or ends).
void close_after_answer(base::Fd handle);

// Closes what this thread was given to close after its answer.
void close_late_handles();

}  // namespace volimod
