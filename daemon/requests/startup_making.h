// Making startup entries' disks: on the "startup-create" request, and every
// entry's disk as the daemon starts, in families.
#pragma once

#include <cstdint>

#include "daemon/state.h"
#include "protocol/request.h"

namespace volimod {

Decision<protocol::Disk> create_from_startup(Daemon& daemon, const protocol::request::StartupCreate& request,
                                             uint32_t requester);

// Makes every entry's disk in families, one thread each; waits at most
// `wait_seconds` for them.
void make_families(Daemon& daemon, unsigned wait_seconds = 10);

}  // namespace volimod
