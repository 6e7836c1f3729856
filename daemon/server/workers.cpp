/*
 * Hands each job to a thread parked in work(), or starts a new thread that runs the job first and
 * then parks. The queue and the count of waiting threads share one mutex. A job is queued only
 * while more threads wait than jobs are queued, so every queued job has a waiter to take it.
 */
#include "daemon/server/workers.h"

#include "daemon/server/thread.h"

namespace daemon {

base::Result<void> Workers::run(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Each waiting thread takes one job; a job beyond them needs a thread.
        if (waiting_ > jobs_.size()) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return {};
        }
    }
    return start_thread([this, first = std::move(job)]() mutable {
        first();
        first = nullptr;
        work();
    });
}

void Workers::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        // A thread that finds no job queued and 16 or more already waiting ends instead of
        // waiting.
        if (jobs_.empty() && waiting_ >= most_waiting) return;
        ++waiting_;
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        --waiting_;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace daemon
