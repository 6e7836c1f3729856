/*
 * FdSink gathers small writes in a 1 MiB buffer and hands each full buffer either to a WriteBehind
 * or straight to write_all. Anything written around the buffer, by write_out or sendfile, first
 * goes through settle, so every earlier byte is already in the file. Copies of 256 KiB or more
 * move by sendfile in 8 MiB steps and fall back to the buffer when the kernel refuses. Sink's
 * default copy reads through a 64 KiB vector into write, and FdSource sends from its own file
 * position to a destination it seeks first.
 */
#include "files/stream.h"

#include <cerrno>
#include <cstring>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

#include "base/retry.h"
#include "base/sys.h"
#include "files/read_beside.h"
#include "files/write_behind.h"

namespace files {

namespace {

// Large enough that small files share a write, small enough to stay flat.
constexpr size_t kSinkBuffer = 1 << 20;
// Parts from this size on are handed to the kernel rather than copied here.
constexpr uint64_t kKernelCopyFrom = 256 * 1024;
// The kernel copies this much at a time, so that whoever follows the file
// hears of it as it grows.
constexpr uint64_t kKernelCopyStep = 8 << 20;

}  // namespace

char* Sink::lend_buffer(size_t size) {
    // The buffer only grows: a smaller request after a larger one reuses the larger allocation.
    if (lent_size_ < size) {
        lent_ = std::make_unique<char[]>(size);
        lent_size_ = size;
    }
    return lent_.get();
}

base::Result<uint64_t> Sink::copy_from(int fd, uint64_t offset, uint64_t length) {
    std::vector<char> buffer(std::min<uint64_t>(length, 65536));
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        size_t n = TRY(base::sys::pread_some(fd, buffer.data(), want, offset + done));
        // A read of 0 means the file ended early; the count so far is returned, not an error.
        if (n == 0) break;
        TRY(write(std::string_view(buffer.data(), n)));
        done += n;
    }
    return done;
}

FdSink::FdSink(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kSinkBuffer)) {}

FdSink::FdSink(int fd, WriteProgress* progress)
    : fd_(fd), behind_(std::make_unique<WriteBehind>(fd, kSinkBuffer, progress)) {}

FdSink::~FdSink() = default;

char* FdSink::buffer() const {
    return behind_ ? reinterpret_cast<char*>(behind_->buffer()) : buffer_.get();
}

base::Result<void> FdSink::settle() {
    TRY(pass_on());
    if (!behind_) return {};
    auto done = behind_->finish();
    if (!done) failed_writing_ = true;
    return done;
}

base::Result<void> FdSink::write_out(std::string_view bytes) {
    TRY(settle());
    auto written = base::sys::write_all(fd_, bytes);
    if (!written) failed_writing_ = true;
    if (written && behind_) behind_->wrote_directly(bytes.size());
    return written;
}

base::Result<void> FdSink::write(std::string_view bytes) {
    // For example, with 900 KiB buffered, 200 KiB more first passes the buffer on and then lands
    // at its start, while 2 MiB skips the buffer and goes out directly.
    if (used_ + bytes.size() > kSinkBuffer) TRY(pass_on());
    if (bytes.size() >= kSinkBuffer) return write_out(bytes);
    std::memcpy(buffer() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
}

base::Result<void> FdSink::pass_on() {
    if (used_ == 0) return {};
    size_t size = used_;
    // used_ is reset before the hand-over, so a failed hand-over drops those bytes from the buffer
    // rather than sending them again.
    used_ = 0;
    auto passed = behind_ ? behind_->hand_over(size) : base::sys::write_all(fd_, std::string_view(buffer_.get(), size));
    if (!passed) failed_writing_ = true;
    return passed;
}

base::Result<void> FdSink::flush() { return settle(); }

base::Result<uint64_t> FdSink::copy_through_buffer(int fd, uint64_t offset, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        if (used_ == kSinkBuffer) TRY(pass_on());
        size_t want = static_cast<size_t>(std::min<uint64_t>(kSinkBuffer - used_, length - done));
        size_t n = TRY(base::sys::pread_some(fd, buffer() + used_, want, offset + done));
        if (n == 0) break;
        used_ += n;
        done += n;
    }
    return done;
}

base::Result<uint64_t> FdSink::copy_from(int fd, uint64_t offset, uint64_t length) {
    if (length < kKernelCopyFrom) return copy_through_buffer(fd, offset, length);
    // sendfile writes at the destination's file offset, so buffered and in-flight bytes must reach
    // the file first, or they would land after the copied ones.
    TRY(settle());
    off_t at = static_cast<off_t>(offset);
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, kKernelCopyStep));
        // Passing &at reads from the source without moving its own offset, and advances at by what
        // was sent.
        ssize_t n = base::retry_interrupted([&] { return ::sendfile(fd_, fd, &at, want); });
        if (n < 0) {
            // Some pairs of file systems refuse; the buffer always works.
            // sendfile does not say which side failed either: the rest goes
            // through the buffer, whose read or write then fails on its own.
            uint64_t rest = TRY(copy_through_buffer(fd, offset + done, length - done));
            return done + rest;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
        if (behind_) behind_->wrote_directly(static_cast<uint64_t>(n));
    }
    return done;
}

base::Result<size_t> Source::send(int, uint64_t, size_t) { return std::unexpected(base::Error::system(ENOTSUP)); }

base::Result<size_t> FdSource::send(int fd, uint64_t offset, size_t size) {
    // sendfile with a null offset reads from fd_'s current position and advances it, and it writes
    // at the destination's offset, which lseek sets here.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return base::fail_errno();
    ssize_t n = base::retry_interrupted([&] { return ::sendfile(fd, fd_, nullptr, size); });
    if (n < 0) return base::fail_errno();
    return static_cast<size_t>(n);
}

base::Result<size_t> FdSource::read(char* data, size_t size) { return base::sys::read_some(fd_, data, size); }

}  // namespace files
