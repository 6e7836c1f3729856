// Waiting for a worker thread's result for at most a given time. Start-up,
// the look for programs holding a disk and the save each give slow work to a
// thread of its own and go on without it when it does not answer in time:
// the late thread runs on to its end, detached, owning everything it uses,
// and its result is thrown away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>


namespace volimod {

using SoonClock = std::chrono::steady_clock;

namespace detail {

// What the worker and the waiter share; whichever of them ends last frees it.
template <class T>
struct SoonChannel {
    std::mutex mutex;
    std::condition_variable delivered;
    std::optional<T> result;
};

// A piece of work that owns what it needs; moved onto the thread that runs it.
struct SoonTask {
    virtual ~SoonTask() = default;
    virtual void run() = 0;
};

// Starts a detached thread that runs `task` and then frees it. False when
// the system would not make the thread (the task is freed at once).
bool start_detached(std::unique_ptr<SoonTask> task);

template <class F, class T>
struct SoonWork final : SoonTask {
    SoonWork(F f, std::shared_ptr<SoonChannel<T>> c) : work(std::move(f)), channel(std::move(c)) {}
    void run() override {
        T value = work();
        std::lock_guard lock(channel->mutex);
        channel->result.emplace(std::move(value));
        channel->delivered.notify_all();
    }
    F work;
    std::shared_ptr<SoonChannel<T>> channel;
};

}  // namespace detail

// A result that a worker thread delivers once. Waiting for it takes the
// result out; a second wait finds nothing.
template <class T>
class Soon {
public:
    Soon() = default;
    explicit Soon(std::shared_ptr<detail::SoonChannel<T>> channel) : channel_(std::move(channel)) {}

    // The result when it arrives by `deadline` (on the monotonic clock), else
    // nothing. A worker that could not be started never delivers.
    std::optional<T> wait_until(SoonClock::time_point deadline) {
        if (!channel_) return std::nullopt;
        std::unique_lock lock(channel_->mutex);
        channel_->delivered.wait_until(lock, deadline, [&] { return channel_->result.has_value(); });
        return std::exchange(channel_->result, std::nullopt);
    }

    template <class Rep, class Period>
    std::optional<T> wait_for(std::chrono::duration<Rep, Period> limit) {
        return wait_until(SoonClock::now() + limit);
    }

    // False when the worker thread could not be started.
    bool started() const { return channel_ != nullptr; }

private:
    std::shared_ptr<detail::SoonChannel<T>> channel_;
};

// Runs `work` on a detached thread of its own. `work` is moved into the
// thread, so whatever it captures by value lives as long as the thread does;
// it must capture nothing by reference that the caller may free.
template <class F>
auto start_soon(F work) -> Soon<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    auto channel = std::make_shared<detail::SoonChannel<T>>();
    if (!detail::start_detached(std::make_unique<detail::SoonWork<F, T>>(std::move(work), channel)))
        return Soon<T>();
    return Soon<T>(std::move(channel));
}

// Runs `work` on a thread of its own and waits at most `limit` for it.
template <class F, class Rep, class Period>
auto soon(F work, std::chrono::duration<Rep, Period> limit) -> std::optional<std::invoke_result_t<F&>> {
    auto deadline = SoonClock::now() + limit;
    return start_soon(std::move(work)).wait_until(deadline);
}

}  // namespace volimod
