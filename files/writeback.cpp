#include "files/writeback.h"

#include <fcntl.h>

namespace files {

namespace {

// Large enough that the disk gets long runs, small enough that it starts
// early and that few pages wait dirty.
constexpr uint64_t kWindow = 8 << 20;

}  // namespace

void Writeback::wrote(uint64_t bytes) {
    written_ += bytes;
    if (written_ - started_ < kWindow) return;
    // A failure here changes nothing: the pages are written at the fsync,
    // which reports what went wrong.
    (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = written_;
}

}  // namespace files
