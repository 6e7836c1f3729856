#include "files/write_behind.h"

#include <string_view>
#include <system_error>
#include <unistd.h>

#include "base/sys.h"

namespace files {

namespace {

uint64_t position_of(int fd) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

}  // namespace

WriteBehind::WriteBehind(int fd, size_t buffer_size, WriteProgress* progress)
    : fd_(fd), size_(buffer_size), progress_(progress), writeback_(fd, position_of(fd)) {
    buffers_[0] = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
    buffers_[1] = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    moved_.notify_all();
    if (thread_.joinable()) thread_.join();
}

base::Result<void> WriteBehind::write_out(const unsigned char* data, size_t used) {
    TRY(base::sys::write_all(fd_, std::string_view(reinterpret_cast<const char*>(data), used)));
    writeback_.wrote(used);
    if (progress_) progress_->advance(used);
    return {};
}

base::Result<void> WriteBehind::hand_over(size_t used) {
    if (!thread_.joinable()) return write_out(buffers_[filling_].get(), used);
    std::unique_lock lock(mutex_);
    // The other buffer is free once its bytes are written.
    moved_.wait(lock, [&] { return !waiting_; });
    if (failed_) return std::unexpected(*failed_);
    waiting_ = used;
    filling_ = 1 - filling_;
    lock.unlock();
    moved_.notify_all();
    return {};
}

base::Result<void> WriteBehind::finish() {
    if (!thread_.joinable()) return {};
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] { return !waiting_; });
    if (failed_) return std::unexpected(*failed_);
    return {};
}

void WriteBehind::wrote_directly(uint64_t bytes) {
    writeback_.wrote(bytes);
    if (progress_) progress_->advance(bytes);
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        moved_.wait(lock, [&] { return stopping_ || waiting_; });
        if (!waiting_) return;
        size_t used = *waiting_;
        const unsigned char* data = buffers_[1 - filling_].get();
        bool skip = failed_.has_value();
        lock.unlock();
        auto written = skip ? base::Result<void>{} : write_out(data, used);
        lock.lock();
        if (!written) failed_ = written.error();
        waiting_.reset();
        moved_.notify_all();
    }
}

}  // namespace files
