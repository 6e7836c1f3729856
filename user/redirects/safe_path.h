// Whether a path is one that only root and the user can put files at: a
// link that dangles while its startup disk is away must not lead where
// someone else could make the folder it names.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace user {

struct SafePathContext {
    uid_t user = 0;
    gid_t group = 0;                     // the user's own (primary) group
    std::set<std::string> fuse_mounts;  // mount points of FUSE file systems
};

// The user and group of this process, and the FUSE mount points of
// /proc/self/mountinfo.
SafePathContext current_safe_path_context();

// The mount points whose type is "fuse", "fuseblk" or "fuse.*", out of the
// text of a mountinfo file (octal escapes decoded).
std::set<std::string> fuse_mount_points(std::string_view mountinfo);

bool is_safe_path(std::string_view path, const SafePathContext& context);

}  // namespace user
