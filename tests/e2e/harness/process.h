// Inside the harness: what its forked children share. Suites use harness.h.
#pragma once

#include <sys/types.h>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace e2e {

// The user's groups from the user database (just their group when unknown);
// looked up before a fork, since the child may only make system calls.
std::vector<gid_t> groups_of(const User& user);

// In a forked child: default SIGPIPE and signal mask, then the user's groups,
// group and user, and death with the test process. Exits 126 on failure.
void become(const User& user, const std::vector<gid_t>& groups, pid_t parent);

// pidfd_open(2): a descriptor that polls readable once the process ended.
int pidfd_of(pid_t pid);

}  // namespace e2e
