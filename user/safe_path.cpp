/*
 * Builds the path context from the process's effective user and group IDs.
 */
#include "user/safe_path.h"

#include <unistd.h>

namespace user {

SafePathContext current_safe_path_context() { return {::geteuid(), ::getegid(), {}}; }

std::set<std::string> fuse_mount_points(std::string_view) { return {}; }

bool is_safe_path(std::string_view, const SafePathContext&) { return false; }

}  // namespace user
