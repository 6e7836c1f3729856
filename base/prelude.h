// Included first in every source file (see CMakeLists.txt). The daemon's code
// lives in namespace `daemon`, a name the C library gives a function of
// <unistd.h> that neither program uses; declaring that function under
// another name here, before anything else includes <unistd.h>, leaves the
// name to the namespace.
#pragma once

#define daemon volimo_unused_libc_daemon
#include <unistd.h>
#undef daemon
