// The kernel's mount table is the only list of disks there is: every tmpfs
// mount whose source is "volimo" is a disk, whoever mounted it. These
// read the table afresh at each call; mount_table_cache.h keeps the last one
// until the kernel says it changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace volimod {

// One disk's line of the mount table.
struct MountEntry {
    std::string mount_point;  // escapes undone; any byte but NUL
    uint64_t mount_id = 0;    // the classic mount ID
    uint64_t parent_id = 0;
    bool noswap = false;

    bool operator==(const MountEntry&) const = default;
};

// The disks' lines, and the whole text, which has_mounts_inside needs
// because a mount inside a disk may be of any type.
struct MountTable {
    std::vector<MountEntry> entries;
    std::string text;
};

// What statx tells of an open folder (a disk's root, when the registry asks).
struct MountIdentity {
    uint64_t id = 0;        // the unique mount ID where the kernel has one, else the classic one
    uint64_t mount_id = 0;  // the classic mount ID, as in /proc/self/mountinfo
    uint64_t device = 0;    // makedev encoding of the C library
    uint32_t owner = 0;
    uint32_t mode = 0;      // permission bits only

    bool operator==(const MountIdentity&) const = default;
};

// The disks' lines of a mountinfo text, in the file's order.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// Reads /proc/self/mountinfo.
base::Result<MountTable> read_mount_table();

// True when some line of `text` sits on the mount `mount_id`: something is
// mounted in a folder of that disk.
bool has_mounts_inside(std::string_view text, uint64_t mount_id);

// `folder` may be an O_PATH descriptor.
base::Result<MountIdentity> read_mount_identity(int folder);

}  // namespace volimod
