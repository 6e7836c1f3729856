// The "restore-copy" request: the disk made again from one of its saved
// copies, ejected first (without saving) when it is mounted.
#pragma once

#include <cstdint>

#include "daemon/state.h"
#include "protocol/request.h"

namespace volimod {

Decision<protocol::Disk> restore_copy(Daemon& daemon, const protocol::request::RestoreCopy& request,
                                      uint32_t requester);

}  // namespace volimod
