/*
 * Shows a spinner frame and the label on standard error from a second thread, started only when
 * standard error has colour; stop() and the drawing loop share done_ under mutex_, and every wait
 * wakes on done_changed_.
 */
#include "cli/progress.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "cli/colour.h"
#include "cli/output.h"

namespace cli {

namespace {

constexpr std::string_view kFrames[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                       "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
constexpr std::string_view kClearLine = "\r\x1b[2K";

}  // namespace

Progress::Progress(std::string label) : label_(shown(label)) {
    if (colour().err) thread_ = std::thread([this] { draw(); });
}

Progress::~Progress() { stop(); }

void Progress::stop() {
    {
        // done_ is set under the lock so that the drawing thread's wait predicate cannot miss it
        // between checking it and going to sleep.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Progress::draw() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    // A request that ends within the first 150 ms returns here having drawn nothing.
    if (done_changed_.wait_for(lock, 150ms, [this] { return done_; })) return;
    size_t frame = 0;
    do {
        write_err(fmt::format("{}{} {}\u2026", kClearLine, paint(kCyan, kFrames[frame], true), label_));
        frame = (frame + 1) % std::size(kFrames);
    } while (!done_changed_.wait_for(lock, 80ms, [this] { return done_; }));
    // The line is cleared before the thread ends, so the join in stop() returns only after that.
    write_err(kClearLine);
}

}  // namespace cli
