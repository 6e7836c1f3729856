// Starts the writing of a file's pages to its disk while the file is still
// being written, a window at a time, rather than all at once at its fsync:
// the disk works while the rest is copied, and the fsync at the end finds
// little left to do. Only a hint to the kernel: the fsync still decides.
#pragma once

#include <cstdint>

namespace files {

class Writeback {
public:
    // `at` is where the file's writes begin (what is before is written).
    explicit Writeback(int fd, uint64_t at = 0) : fd_(fd), written_(at), started_(at) {}
    // `bytes` more were written, straight after the last ones.
    void wrote(uint64_t bytes);

private:
    int fd_;
    uint64_t written_;
    uint64_t started_;  // up to here the writing to disk has been started
};

}  // namespace files
