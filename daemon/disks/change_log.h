// A log of changes per kept disk, so that "nothing changed" is answered
// without walking the disk's tree. One fanotify group of the daemon's has a
// mark on each kept disk's whole file system (every write, change of
// status, extended attribute, creation, removal, rename, and the last close
// of a file opened for writing, which is when writes through a shared
// mapping of a file that is no longer open are over); its events name the
// file system they come from. The kernel queues them as they happen;
// nothing reads them until a save asks, so watching costs the disks' users
// one queued event per change and the daemon nothing.
//
// A log that cannot be made, or that is not the one the last save saw,
// sends the save back to the walk of the file times; a change the log saw
// is a change, whatever the times say, and so is an overflow of the shared
// queue, for every disk.
#pragma once

#include <cstdint>
#include <optional>

namespace volimod {

// Where a disk's log stood at a moment: which log (a number never given
// twice) and how many times changes had been seen in it by then.
struct ChangeMark {
    uint64_t log = 0;
    uint64_t seen = 0;

    bool operator==(const ChangeMark&) const = default;
};

// Reads every change the kernel queued for the disk whose root is `root`
// (any descriptor of it, O_PATH will do), starting its log when it has
// none, and tells where the log stands now. None when the disk cannot be
// watched. Changes made after this returns count at the next call.
std::optional<ChangeMark> mark_changes(int root);

// Closes the log of the disk whose root is `root`, as it is ejected: an
// unmounted disk has nothing left to watch.
void forget_changes(int root);

// True only when `then` and `now` are the same log and no change was seen
// in between.
inline bool unchanged_between(const std::optional<ChangeMark>& then, const std::optional<ChangeMark>& now) {
    return then && now && *then == *now;
}

}  // namespace volimod
