// A system call that a signal interrupted before it did anything is made
// again: the one loop for it, so that no caller takes EINTR for a failure.
#pragma once

#include <cerrno>

namespace base {

// Calls `call` until it does not fail with EINTR, and returns what it
// returned last; for calls that return -1 and set errno on failure.
template <class Call>
auto retry_interrupted(Call&& call) {
    auto result = call();
    while (result < 0 && errno == EINTR) result = call();
    return result;
}

}  // namespace base
