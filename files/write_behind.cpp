/*
 * Two buffers take turns: the caller fills buffers_[filling_], and hand_over() flips filling_ and
 * sets writing_ and looking_ to the byte count, which wakes the writer and looker threads on
 * buffers_[1 - filling_]. The next hand_over() waits until both counts are cleared again. All
 * shared state is under mutex_, and every change is signalled on moved_. The first failure of a
 * write, look or sync is kept in failed_ and returned by each later hand_over, drain or finish.
 * Work whose thread could not be made runs inline in hand_over before the flip.
 */
#include "files/write_behind.h"

#include <string_view>
#include <system_error>
#include <unistd.h>

#include "base/sys.h"

namespace files {

namespace {

// Gives 0 when lseek fails, as on a descriptor that cannot seek, so Writeback then counts from the
// file's start.
uint64_t position_of(int fd) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

}  // namespace

// Writeback starts at the current position so that its windows line up with the file offsets that
// write_out advances through.
WriteBehind::WriteBehind(int fd, size_t buffer_size, WriteProgress* progress, Look look, uint64_t durable_every)
    : fd_(fd), size_(buffer_size), progress_(progress), writeback_(fd, position_of(fd)), look_(std::move(look)) {
    if (durable_every > 0) durable_ = std::make_unique<SyncBehind>(fd, durable_every);
    buffers_[0] = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
    buffers_[1] = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
    writer_ = start(Work::write);
    if (look_) looker_ = start(Work::look);
}

// A failed thread creation yields a non-joinable thread, and hand_over() then does that work
// itself.
std::thread WriteBehind::start(Work work) {
    try {
        return std::thread([this, work] { run(work); });
    } catch (const std::system_error&) {
        return {};
    }
}

// run() returns only once its pending count is empty, so a buffer already handed over is still
// finished before the join.
WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    moved_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (looker_.joinable()) looker_.join();
}

base::Result<void> WriteBehind::write_out(const unsigned char* data, size_t used) {
    TRY(base::sys::write_all(fd_, std::string_view(reinterpret_cast<const char*>(data), used)));
    writeback_.wrote(used);
    if (durable_) durable_->wrote(used);
    if (progress_) progress_->advance(used);
    return {};
}

// A sync failure is copied into failed_ the first time it is seen, so later calls return the same
// error.
std::optional<base::Error> WriteBehind::failure() {
    if (!failed_ && durable_) failed_ = durable_->failure();
    return failed_;
}

// Only the first failure is stored; the caller always gets the stored one, which may be older than
// `done`.
base::Result<void> WriteBehind::take_failure(base::Result<void> done) {
    if (done) return {};
    std::lock_guard lock(mutex_);
    if (!failed_) failed_ = done.error();
    return std::unexpected(*failed_);
}

base::Result<void> WriteBehind::hand_over(size_t used, Shown shown) {
    bool look = shown == Shown::to_look && look_;
    std::unique_lock lock(mutex_);
    // The other buffer is free once its bytes are written and looked at.
    moved_.wait(lock, [&] { return !writing_ && !looking_; });
    // Checked after the wait, so a failed write or look of the previous buffer is reported here,
    // on the next hand over.
    if (auto failed = failure()) return std::unexpected(*failed);
    lock.unlock();
    // What no thread could be made for is done here, at once, in order.
    const unsigned char* data = buffers_[filling_].get();
    if (!writer_.joinable()) TRY(take_failure(write_out(data, used)));
    if (look && !looker_.joinable()) TRY(take_failure(look_(data, used)));
    lock.lock();
    // Count and flip change under one lock: with filling_ 0 and used 4096, writing_ becomes 4096
    // and filling_ 1, and the writer writes buffers_[0].
    if (writer_.joinable()) writing_ = used;
    if (look && looker_.joinable()) looking_ = used;
    filling_ = 1 - filling_;
    lock.unlock();
    moved_.notify_all();
    return {};
}

base::Result<void> WriteBehind::drain() {
    std::unique_lock lock(mutex_);
    moved_.wait(lock, [&] { return !writing_ && !looking_; });
    if (auto failed = failure()) return std::unexpected(*failed);
    return {};
}

base::Result<void> WriteBehind::finish() {
    TRY(drain());
    if (durable_) TRY(take_failure(durable_->finish()));
    return {};
}

// Feeds only writeback and progress, not durable_, whose syncing has ended with finish().
void WriteBehind::wrote_directly(uint64_t bytes) {
    writeback_.wrote(bytes);
    if (progress_) progress_->advance(bytes);
}

// The lock is dropped during the I/O so the caller can fill the other buffer; reset and notify
// then free hand_over() and drain().
void WriteBehind::run(Work work) {
    Pending& mine = pending(work);
    std::unique_lock lock(mutex_);
    for (;;) {
        moved_.wait(lock, [&] { return stopping_ || mine; });
        if (!mine) return;
        size_t used = *mine;
        const unsigned char* data = buffers_[1 - filling_].get();
        // After a failure the work is skipped, but the count is still cleared so waiters do not
        // hang.
        bool skip = failed_.has_value();
        lock.unlock();
        base::Result<void> done;
        if (!skip) done = work == Work::write ? write_out(data, used) : look_(data, used);
        lock.lock();
        if (!done && !failed_) failed_ = done.error();
        mine.reset();
        moved_.notify_all();
    }
}

}  // namespace files
