/*
 * Hands a task to a detached thread that runs it and then frees it.
 */
#include "daemon/support/soon.h"

#include <system_error>
#include <thread>

namespace volimod::detail {

bool start_detached(std::unique_ptr<SoonTask> task) {
    try {
        std::thread([task = std::move(task)] { task->run(); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace volimod::detail
