#include "files/stream.h"

#include <cerrno>
#include <cstring>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

#include "base/sys.h"
#include "files/read_beside.h"

namespace files {

namespace {

// Large enough that small files share a write, small enough to stay flat.
constexpr size_t kSinkBuffer = 1 << 20;
// Parts from this size on are handed to the kernel rather than copied here.
constexpr uint64_t kKernelCopyFrom = 256 * 1024;
// The kernel copies this much at a time, so that whoever follows the file
// hears of it as it grows.
constexpr uint64_t kKernelCopyStep = 8 << 20;

// pread that retries interruptions; 0 means the file ended.
base::Result<size_t> pread_some(int fd, char* data, size_t size, uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return base::fail_errno();
    }
}

}  // namespace

base::Result<uint64_t> Sink::copy_from(int fd, uint64_t offset, uint64_t length) {
    std::vector<char> buffer(std::min<uint64_t>(length, 65536));
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        size_t n = TRY(pread_some(fd, buffer.data(), want, offset + done));
        if (n == 0) break;
        TRY(write(std::string_view(buffer.data(), n)));
        done += n;
    }
    return done;
}

FdSink::FdSink(int fd) : fd_(fd), buffer_(new char[kSinkBuffer]) {}

FdSink::FdSink(int fd, WriteProgress* progress) : FdSink(fd) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    writeback_.emplace(fd, at > 0 ? static_cast<uint64_t>(at) : 0);
    progress_ = progress;
}

void FdSink::wrote(uint64_t bytes) {
    if (writeback_) writeback_->wrote(bytes);
    if (progress_) progress_->advance(bytes);
}

base::Result<void> FdSink::write_out(std::string_view bytes) {
    auto written = base::sys::write_all(fd_, bytes);
    if (!written) failed_writing_ = true;
    if (written) wrote(bytes.size());
    return written;
}

base::Result<void> FdSink::write(std::string_view bytes) {
    if (used_ + bytes.size() > kSinkBuffer) TRY(flush());
    if (bytes.size() >= kSinkBuffer) return write_out(bytes);
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
}

base::Result<void> FdSink::flush() {
    if (used_ == 0) return {};
    auto written = write_out(std::string_view(buffer_.get(), used_));
    used_ = 0;
    return written;
}

base::Result<uint64_t> FdSink::copy_through_buffer(int fd, uint64_t offset, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        if (used_ == kSinkBuffer) TRY(flush());
        size_t want = static_cast<size_t>(std::min<uint64_t>(kSinkBuffer - used_, length - done));
        size_t n = TRY(pread_some(fd, buffer_.get() + used_, want, offset + done));
        if (n == 0) break;
        used_ += n;
        done += n;
    }
    return done;
}

base::Result<uint64_t> FdSink::copy_from(int fd, uint64_t offset, uint64_t length) {
    if (length < kKernelCopyFrom) return copy_through_buffer(fd, offset, length);
    TRY(flush());
    off_t at = static_cast<off_t>(offset);
    uint64_t done = 0;
    while (done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, kKernelCopyStep));
        ssize_t n = ::sendfile(fd_, fd, &at, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Some pairs of file systems refuse; the buffer always works.
            // sendfile does not say which side failed either: the rest goes
            // through the buffer, whose read or write then fails on its own.
            uint64_t rest = TRY(copy_through_buffer(fd, offset + done, length - done));
            return done + rest;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
        wrote(static_cast<uint64_t>(n));
    }
    return done;
}

base::Result<size_t> Source::send(int, uint64_t, size_t) { return std::unexpected(base::Error::system(ENOTSUP)); }

base::Result<size_t> FdSource::send(int fd, uint64_t offset, size_t size) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return base::fail_errno();
    for (;;) {
        ssize_t n = ::sendfile(fd, fd_, nullptr, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return base::fail_errno();
    }
}

base::Result<size_t> FdSource::read(char* data, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return base::fail_errno();
    }
}

}  // namespace files
