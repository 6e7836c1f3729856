// Telling systemd the daemon is ready to serve.
#pragma once

#include <string_view>

#include "base/error.h"

namespace volimod {

// Sends "READY=1" to the socket named by `address` (NOTIFY_SOCKET's value:
// a path, or "@" and the name of an abstract socket).
base::Result<void> send_ready(std::string_view address);

// Sends it when NOTIFY_SOCKET is set; a failure is printed and start-up goes on.
void notify_ready();

}  // namespace volimod
