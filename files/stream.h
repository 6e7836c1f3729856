// The byte streams an archive is written to and read from. The daemon hands
// plain files; the command line hands its chunked container, so both sides
// are small interfaces the archive code does not look behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace files {

class WriteProgress;
class WriteBehind;

// Where an archive goes. Writes are whole: a short write is the sink's
// business, a failure its error.
class Sink {
public:
    Sink() = default;
    Sink(Sink&&) = default;
    Sink& operator=(Sink&&) = default;
    virtual ~Sink() = default;
    virtual base::Result<void> write(std::string_view bytes) = 0;
    // Copies up to `length` bytes of the file `fd` from `offset` into the
    // sink and returns how many it copied: fewer when the file ended first.
    // Sinks on files override this to let the kernel move the bytes.
    virtual base::Result<uint64_t> copy_from(int fd, uint64_t offset, uint64_t length);
    // Whether a failure so far was the sink's own, writing, rather than the
    // reading of a file: the two are told apart to whoever is to act on it.
    virtual bool failed_writing() const { return false; }
    // Memory of `size` bytes where the archive may read a small file whole
    // before writing it, or none: then it does without. A sink of secrets
    // lends locked memory, so the files' bytes never sit anywhere else.
    virtual char* lend_buffer(size_t size);

private:
    std::unique_ptr<char[]> lent_;
    size_t lent_size_ = 0;
};

// Where an archive comes from.
class Source {
public:
    virtual ~Source() = default;
    // Reads up to `size` bytes; 0 means the stream has ended.
    virtual base::Result<size_t> read(char* data, size_t size) = 0;
    // Sources on files can move bytes to a file without passing them
    // through memory: up to `size` bytes into `fd` at `offset`, 0 at the
    // stream's end. Only called when can_send() says so.
    virtual bool can_send() const { return false; }
    virtual base::Result<size_t> send(int fd, uint64_t offset, size_t size);
    // Memory of `size` bytes for a reader of this source to read into, or
    // none to let it take its own: a source of secrets lends locked memory,
    // so the files' bytes never sit anywhere else. It stays the source's,
    // and is lent again to the next reader.
    virtual char* lend_buffer(size_t /*size*/) { return nullptr; }
};

// A sink on an open file, buffered; large copies go straight from file to
// file with sendfile(2). The caller flushes.
class FdSink : public Sink {
public:
    explicit FdSink(int fd);
    // The file is a copy to be synced: it is written behind (write_behind.h),
    // its pages go to the disk as they are written, and `progress`, when
    // given, hears of every byte that is in the file, for a check that reads
    // it meanwhile.
    FdSink(int fd, WriteProgress* progress);
    ~FdSink() override;
    base::Result<void> write(std::string_view bytes) override;
    base::Result<uint64_t> copy_from(int fd, uint64_t offset, uint64_t length) override;
    base::Result<void> flush();
    bool failed_writing() const override { return failed_writing_; }

private:
    base::Result<uint64_t> copy_through_buffer(int fd, uint64_t offset, uint64_t length);
    base::Result<void> write_out(std::string_view bytes);
    // The buffer's bytes on their way to the file, not waited for.
    base::Result<void> pass_on();
    // Every byte before is in the file: the caller may write it directly.
    base::Result<void> settle();
    char* buffer() const;

    int fd_;
    std::unique_ptr<WriteBehind> behind_;
    bool failed_writing_ = false;
    std::unique_ptr<char[]> buffer_;  // without a writer behind
    size_t used_ = 0;
};

// A source on an open file (read from its current position).
class FdSource : public Source {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    base::Result<size_t> read(char* data, size_t size) override;
    bool can_send() const override { return true; }
    base::Result<size_t> send(int fd, uint64_t offset, size_t size) override;

private:
    int fd_;
};

}  // namespace files
