#include "cli/commands/disk_root.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/sys.h"
#include "cli/client.h"

namespace cli {

namespace {

// The disk's ID is the mount's unique ID where the kernel gives one, else
// its classic one; asking for both gives whichever the kernel has.
base::Result<uint64_t> mount_id_of(int folder) {
    auto st = TRY(base::sys::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_MNT_ID_UNIQUE));
    if ((st.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) == 0)
        return base::fail("the kernel does not tell the mount's ID");
    return st.stx_mnt_id;
}

bool still_known(const protocol::Disk& disk, std::string_view reference) {
    auto found = find_status_disk(reference);
    return found && found->disk.key == disk.key;
}

}  // namespace

base::Result<base::Fd> open_disk_root(const protocol::Disk& disk, std::string_view reference) {
    auto gone = [&] { return base::fail(fmt::format("{} is no longer at {}", disk.name, disk.mount_point)); };
    auto root = base::sys::openat2(AT_FDCWD, disk.mount_point.c_str(), O_RDONLY | O_DIRECTORY, 0,
                                   RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (!root) return gone();
    auto id = mount_id_of(root->get());
    if (!id && !id.error().from_system()) return std::unexpected(id.error());
    if (!id || *id != disk.id) return gone();
    if (!still_known(disk, reference)) return gone();
    return std::move(*root);
}

}  // namespace cli
