// Starting a detached thread as a value: a thread that cannot be made is an
// error to report, not an exception.
#pragma once

#include <functional>

#include "base/error.h"

namespace volimod {

base::Result<void> start_thread(std::function<void()> body);

}  // namespace volimod
