// The C library declares a function daemon(3) at global scope, which clashes
// with the daemon's namespace `daemon`. This header is included first in
// every source file (see CMakeLists.txt): it reads <unistd.h> once with that
// function under another name, so later includes of <unistd.h> add nothing.
// Nothing in this system calls daemon(3): systemd runs the daemon.
#pragma once

#define daemon libc_daemon_function
#include <unistd.h>
#undef daemon
