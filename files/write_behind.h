// Writing a file from a thread of its own: the caller fills one buffer while
// the other is being written, so copying the bytes into the file's pages
// (a large part of writing a file) takes no time from the work that makes
// them. The file's pages go to its disk as they are written (writeback.h),
// and a WriteProgress hears of every byte in the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "files/read_beside.h"
#include "files/writeback.h"

namespace files {

class WriteBehind {
public:
    // `fd` is written from its current position. Without a thread the
    // buffers are written in place, at once.
    WriteBehind(int fd, size_t buffer_size, WriteProgress* progress);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The buffer to fill, of buffer_size bytes.
    unsigned char* buffer() { return buffers_[filling_].get(); }
    size_t size() const { return size_; }
    // Hands the first `used` bytes of buffer() over to be written, and gives
    // a buffer to fill next. A failure is that of a write before.
    base::Result<void> hand_over(size_t used);
    // Waits until every byte handed over is written.
    base::Result<void> finish();
    // After finish(): `bytes` more that the caller wrote to the file itself.
    void wrote_directly(uint64_t bytes);

private:
    void run();
    base::Result<void> write_out(const unsigned char* data, size_t used);

    int fd_;
    size_t size_;
    WriteProgress* progress_;
    Writeback writeback_;
    std::unique_ptr<unsigned char[]> buffers_[2];
    int filling_ = 0;

    std::mutex mutex_;
    std::condition_variable moved_;
    std::optional<size_t> waiting_;  // bytes of the other buffer to write
    bool stopping_ = false;
    std::optional<base::Error> failed_;
    std::thread thread_;
};

}  // namespace files
