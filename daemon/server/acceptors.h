// The threads that serve connections. Each waits in accept itself, and the
// thread the kernel hands a connection serves it: nothing passes from thread
// to thread between a client and its answer (a hand-over costs a wake-up and
// a switch, more than the answer to a status). One thread always waits in
// accept, so a connection over the limits is turned away at once: the last
// thread to leave accept starts another before it serves. Threads that
// finish while enough others wait in accept end; the connection limits bound
// how many ever serve at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "base/error.h"
#include "base/fd.h"

namespace volimod {

class Acceptors {
public:
    // Threads kept waiting in accept at most; more that finish serving end.
    static constexpr size_t kMostWaiting = 16;

    using Serve = std::function<void(base::Fd connection)>;

    // Accepts connections on `listener` for good and calls `serve` for each,
    // on the thread that accepted it. The calling thread is one of the
    // serving threads and never returns.
    [[noreturn]] void run(int listener, Serve serve);

private:
    [[noreturn]] void accept_for_good();
    void accept_until_enough_wait();
    void serve_next();
    bool start_one();

    int listener_ = -1;
    Serve serve_;
    // Threads in accept, or started and on their way there.
    std::atomic<size_t> waiting_ = 0;
};

}  // namespace volimod
