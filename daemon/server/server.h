// The socket the command-line program talks to, and the loop that serves it:
// one thread per connection, one request and one answer each.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "daemon/state.h"

namespace volimod {

inline constexpr const char* kSocketFolder = "/run/volimo";
inline constexpr const char* kSocketPath = "/run/volimo/volimo.sock";

// Binds and listens at `path`, replacing a socket file left by an earlier
// run. The file is open to every user (0666): who may do what is decided per
// request from the peer's credentials.
base::Result<base::Fd> open_listener(const std::string& folder, const std::string& path);

// The accept loop; never returns.
[[noreturn]] void serve(Daemon& daemon, int listener);

}  // namespace volimod
