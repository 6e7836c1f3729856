/*
 * The writer reports progress through a mutex-guarded count and finished flag, and wakes every
 * waiter after releasing the lock. FollowSource keeps the last snapshot it saw and blocks in
 * wait_past only once it has read everything that snapshot covers.
 */
#include "files/read_beside.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "base/sys.h"

namespace files {

void WriteProgress::advance(uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        written_ += bytes;
    }
    moved_.notify_all();
}

void WriteProgress::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    moved_.notify_all();
}

WriteProgress::Seen WriteProgress::wait_past(uint64_t at) {
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] { return finished_ || written_ > at; });
    return Seen{written_, finished_};
}

base::Result<size_t> FollowSource::read(char* data, size_t size) {
    if (size == 0) return 0;
    // wait_past returns with written above at_ unless the writer finished, so want is at least 1
    // until then; afterwards a pread_some result of 0 marks the end.
    if (!seen_.finished && at_ >= seen_.written) seen_ = progress_.wait_past(at_);
    // Once the writer is done the file is read to its end, whatever it says.
    size_t want = seen_.finished ? size : static_cast<size_t>(std::min<uint64_t>(size, seen_.written - at_));
    size_t n = TRY(base::sys::pread_some(fd_, data, want, at_));
    at_ += n;
    return n;
}

}  // namespace files
