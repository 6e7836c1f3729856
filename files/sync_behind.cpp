/*
 * A worker thread waits until at least stretch bytes have been reported since the last sync began,
 * then runs fdatasync with the lock released, so wrote() never waits on it. After a failed sync it
 * starts no more; finish wakes it, joins it and returns that error. Without a thread, wrote only
 * counts and finish succeeds.
 */
#include "files/sync_behind.h"

#include <system_error>
#include <unistd.h>

namespace files {

SyncBehind::SyncBehind(int fd, uint64_t stretch) : fd_(fd), stretch_(stretch) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
}

SyncBehind::~SyncBehind() { (void)finish(); }

void SyncBehind::wrote(uint64_t bytes) {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        written_ += bytes;
        due = written_ - asked_ >= stretch_;
    }
    if (due) moved_.notify_all();
}

std::optional<base::Error> SyncBehind::failure() {
    std::lock_guard lock(mutex_);
    return failed_;
}

base::Result<void> SyncBehind::finish() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    moved_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (failed_) return std::unexpected(*failed_);
    return {};
}

void SyncBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        moved_.wait(lock, [&] { return stopping_ || written_ - asked_ >= stretch_; });
        // What is left at the end is the file's last fsync's.
        if (stopping_ || failed_) return;
        asked_ = written_;
        lock.unlock();
        bool synced = ::fdatasync(fd_) == 0;
        // errno is read at once, before anything else can overwrite it.
        int error = errno;
        lock.lock();
        if (!synced) failed_ = base::Error::system(error);
    }
}

}  // namespace files
