// Stopping every write to a disk for the last save before it is ejected, so
// that what a program was told it wrote is in the copy: after the switch a
// write fails at the program (EROFS), which thus learns the disk is going,
// rather than succeeding into a file system about to be unmounted.
#pragma once

#include <utility>

#include "base/error.h"

namespace volimod {

// Turns the file system of the disk whose root handle is `root` read-only,
// for every mount of it at once. The kernel refuses (EBUSY) while any file
// of it is open for writing, mapped shared writable, or deleted but open.
base::Result<void> stop_writes(int root);

// Makes it writable again.
base::Result<void> allow_writes(int root);

// A disk made read-only for an eject, made writable again unless the eject
// went through (kept()) or the switch never happened.
class WritesStopped {
public:
    WritesStopped() = default;
    explicit WritesStopped(int root) : root_(root) {}
    WritesStopped(WritesStopped&& other) noexcept : root_(std::exchange(other.root_, -1)) {}
    WritesStopped& operator=(WritesStopped&& other) noexcept;
    WritesStopped(const WritesStopped&) = delete;
    ~WritesStopped();

    bool stopped() const { return root_ >= 0; }
    // The disk is gone: nothing to give back.
    void kept() { root_ = -1; }

private:
    void give_back();

    int root_ = -1;  // borrowed: the eject owns the handle
};

}  // namespace volimod
