// Making a file durable a stretch at a time while it is still being written.
// A file's last fsync waits until the device has every byte the file holds
// in its own lasting store: when the pages were merely sent on their way
// (writeback.h), a device with a cache of its own (a virtual machine's disk
// above the host's page cache) still holds most of them, and that last wait
// grew with the file. A thread of its own syncs the file's data each time a
// stretch more has been written, so that the device empties its cache while
// the rest is still being made, and the last fsync finds little left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace files {

class SyncBehind {
public:
    // Syncs `fd` after every `stretch` bytes written. Without a thread it
    // does nothing, and the file's last fsync does it all.
    SyncBehind(int fd, uint64_t stretch);
    ~SyncBehind();
    SyncBehind(const SyncBehind&) = delete;
    SyncBehind& operator=(const SyncBehind&) = delete;

    // The writer: `bytes` more are written.
    void wrote(uint64_t bytes);
    // A sync that failed so far, without waiting.
    std::optional<base::Error> failure();
    // Stops, after the sync under way: whether every sync succeeded. A sync
    // that failed must fail the file, as the file's own later fsync may no
    // longer be told (the kernel tells a write-back error once per open file).
    base::Result<void> finish();

private:
    void run();

    int fd_;
    uint64_t stretch_;
    std::mutex mutex_;
    std::condition_variable moved_;
    uint64_t written_ = 0;
    uint64_t asked_ = 0;  // written when the last sync began
    bool stopping_ = false;
    std::optional<base::Error> failed_;
    std::thread thread_;
};

}  // namespace files
