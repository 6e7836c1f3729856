/*
 * Starts a detached thread and reports a failure to create it as an error value.
 */
#include "daemon/support/thread.h"

#include <system_error>
#include <thread>

namespace volimod {

base::Result<void> start_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error& e) {
        // The error carries the system's error number from the exception.
        return std::unexpected(base::Error::system(e.code().value()));
    }
}

}  // namespace volimod
