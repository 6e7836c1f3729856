// Reading a file back while it is being written: the check of a copy reads
// every byte of the file as the writer's bytes arrive, on the other core,
// instead of after the writer is done. What it reads is the file's own
// content through a descriptor of its own, just as a read after the writing
// would see it; once the writer has finished it reads on to the file's end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "files/stream.h"

namespace files {

// How far the writer has come; shared by the writer and the reader.
class WriteProgress {
public:
    // The writer: `bytes` more are in the file, after the ones before.
    void advance(uint64_t bytes);
    // The writer: no more will come (whether it succeeded or not).
    void finish();

    struct Seen {
        uint64_t written = 0;
        bool finished = false;
    };
    // The reader: waits until more than `at` bytes are written or the
    // writer finished.
    Seen wait_past(uint64_t at);

private:
    std::mutex mutex_;
    std::condition_variable moved_;
    uint64_t written_ = 0;
    bool finished_ = false;
};

// A source on a file being written, from its start: never reads past what
// the writer has written until the writer has finished.
class FollowSource : public Source {
public:
    FollowSource(int fd, WriteProgress& progress) : fd_(fd), progress_(progress) {}
    base::Result<size_t> read(char* data, size_t size) override;

private:
    int fd_;
    WriteProgress& progress_;
    uint64_t at_ = 0;
    WriteProgress::Seen seen_;
};

// When the check starts: beside the writing, or once it is over (for a
// look at the written file before it is read back).
enum class CheckStart { beside, after_writing };

// Runs `check` over `fd` through a FollowSource on a thread of its own from
// construction on; result() tells the writer is done and gives the check's
// answer. When no thread can be made, or the check is to start after the
// writing, it runs in result(), reading the same bytes.
template <class T>
class CheckBeside {
public:
    using Check = std::function<base::Result<T>(Source&)>;

    CheckBeside(int fd, Check check, CheckStart start = CheckStart::beside)
        : source_(fd, progress_), check_(std::move(check)) {
        if (start == CheckStart::after_writing) return;
        try {
            thread_ = std::thread([this] { outcome_ = check_(source_); });
        } catch (const std::system_error&) {
        }
    }
    ~CheckBeside() {
        progress_.finish();
        if (thread_.joinable()) thread_.join();
    }
    CheckBeside(const CheckBeside&) = delete;
    CheckBeside& operator=(const CheckBeside&) = delete;

    WriteProgress& progress() { return progress_; }

    base::Result<T> result() {
        progress_.finish();
        if (thread_.joinable()) thread_.join();
        if (!outcome_) outcome_ = check_(source_);
        return std::move(*outcome_);
    }

private:
    WriteProgress progress_;
    FollowSource source_;
    Check check_;
    std::optional<base::Result<T>> outcome_;
    std::thread thread_;
};

}  // namespace files
