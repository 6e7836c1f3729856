// The status answer: memory, every disk, the startup disks, and where the
// caller's disks go.
#pragma once

#include <cstdint>

#include "daemon/state.h"
#include "protocol/records.h"

namespace volimod {

// Fails when the mount table cannot be read.
Decision<protocol::Status> build_status(Daemon& daemon, uint32_t caller);

}  // namespace volimod
