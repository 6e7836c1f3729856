// Arbitrary bytes as /proc/self/mountinfo, read as the daemon reads it for
// its disks and as the command line reads it for FUSE mounts. A mount point
// is anything a user may name a folder, so the text is no one's to trust:
// every line must be read without a crash, and what comes out must be what
// the line said.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/disks/mounts.h"
#include "user/redirects/safe_path.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const volimod::MountEntry& entry : volimod::parse_mount_table(text)) {
        // Escapes undone never make a path longer than the text it came from.
        check(entry.mount_point.size() <= text.size());
        (void)volimod::has_mounts_inside(text, entry.mount_id);
    }
    for (const std::string& point : user::fuse_mount_points(text)) check(point.size() <= text.size());
    return 0;
}
