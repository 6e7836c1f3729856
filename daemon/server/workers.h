// The threads that serve connections, kept alive between them: a thread
// made for every connection costs more than the answer to a status.
// A connection goes to a waiting thread, or to a new one when none waits;
// a thread that finishes waits for the next connection, unless enough wait
// already. The connection limits bound how many ever run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace daemon {

class Workers {
public:
    // Threads kept waiting at most; more that finish their work end.
    static constexpr size_t most_waiting = 16;

    // Runs `job` on a waiting thread or a new one; an error when no thread
    // waits and none can be made (the job is then not run).
    base::Result<void> run(std::function<void()> job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t waiting_ = 0;
};

}  // namespace daemon
