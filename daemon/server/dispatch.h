// Maps each request to the operation that serves it. Never fails otherwise:
// a failing operation answers "refused" with its problem.
#pragma once

#include <cstdint>

#include "daemon/state.h"
#include "protocol/answer.h"
#include "protocol/request.h"

namespace volimod {

protocol::Answer dispatch(Daemon& daemon, uint32_t caller, const protocol::Request& request);

}  // namespace volimod
