// The progress line of a slow request: a spinner and a label on standard
// error, drawn by a second thread only when standard error has colour and the
// request has taken longer than 150 ms. The line is cleared, and the thread
// gone, once stop() returns, so the caller may print at once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace cli {

class Progress {
public:
    explicit Progress(std::string label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void stop();

private:
    void draw();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace cli
