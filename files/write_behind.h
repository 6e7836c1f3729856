// Writing a file from a thread of its own: the caller fills one buffer while
// the other is being written, so copying the bytes into the file's pages
// (a large part of writing a file) takes no time from the work that makes
// them. The file's pages go to its disk as they are written (writeback.h),
// and a WriteProgress hears of every byte in the file.
//
// A look (the digest of what is written) may read each buffer handed over,
// on a third thread beside the writing: the buffer comes back to be filled
// once both are done with it. The file may also be made durable a stretch
// at a time as it is written (sync_behind.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "files/read_beside.h"
#include "files/sync_behind.h"
#include "files/writeback.h"

namespace files {

class WriteBehind {
public:
    // Told the bytes of a buffer handed over to be looked at, in order; a
    // failure it returns fails the writing as a failed write would.
    using Look = std::function<base::Result<void>(const unsigned char* data, size_t size)>;

    // `fd` is written from its current position. Without a thread the
    // buffers are written (and looked at) in place, at once. With
    // `durable_every`, the file's data is synced after each such stretch.
    WriteBehind(int fd, size_t buffer_size, WriteProgress* progress, Look look = {}, uint64_t durable_every = 0);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The buffer to fill, of buffer_size bytes.
    unsigned char* buffer() { return buffers_[filling_].get(); }
    size_t size() const { return size_; }
    // Whether a buffer handed over goes to the look as well as to the file.
    enum class Shown { to_look, to_file_only };
    // Hands the first `used` bytes of buffer() over to be written (and looked
    // at, unless shown to the file only), and gives a buffer to fill next. A
    // failure is that of a write or a look before.
    base::Result<void> hand_over(size_t used, Shown shown = Shown::to_look);
    // Waits until every byte handed over is written and looked at.
    base::Result<void> drain();
    // drain(), then the syncs under way: whether all of them succeeded.
    // Nothing more is then synced on the way.
    base::Result<void> finish();
    // After finish(): `bytes` more that the caller wrote to the file itself.
    void wrote_directly(uint64_t bytes);

private:
    // One thread's work on the buffer handed over: its bytes, none when
    // there is nothing (more) to do.
    using Pending = std::optional<size_t>;
    enum class Work { write, look };
    std::thread start(Work work);
    void run(Work work);
    Pending& pending(Work work) { return work == Work::write ? writing_ : looking_; }
    base::Result<void> write_out(const unsigned char* data, size_t used);
    base::Result<void> take_failure(base::Result<void> done);
    // The first failure of a write, a look or a sync; under mutex_.
    std::optional<base::Error> failure();

    int fd_;
    size_t size_;
    WriteProgress* progress_;
    Writeback writeback_;
    Look look_;
    std::unique_ptr<SyncBehind> durable_;
    std::unique_ptr<unsigned char[]> buffers_[2];
    int filling_ = 0;

    std::mutex mutex_;
    std::condition_variable moved_;
    Pending writing_;  // bytes of the other buffer to write
    Pending looking_;  // bytes of the other buffer to look at
    bool stopping_ = false;
    std::optional<base::Error> failed_;
    std::thread writer_;
    std::thread looker_;
};

}  // namespace files
