#include "cli/commands/space_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/listing.h"
#include "base/sys.h"
#include "cli/output.h"

namespace cli {

namespace {

// Inside the disk nothing may lead out of the folder being measured: no
// link, no "..", no other mount.
constexpr uint64_t kResolveInside =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
constexpr unsigned kWanted = STATX_TYPE | STATX_BLOCKS;

struct Found {
    std::string name;
    struct ::statx st;
};

base::Result<base::Fd> open_folder(int dir, const char* name, uint64_t resolve) {
    return base::sys::openat2(dir, name, O_RDONLY | O_DIRECTORY, 0, resolve);
}

uint64_t blocks_of(const struct ::statx& st) {
    return st.stx_blocks > UINT64_MAX / 512 ? UINT64_MAX : st.stx_blocks * 512;
}

bool same_device(const struct ::statx& st, const struct ::statx& device) {
    return st.stx_dev_major == device.stx_dev_major && st.stx_dev_minor == device.stx_dev_minor;
}

// The entries of a folder with what statx says of each, links not followed;
// an entry that vanished or cannot be looked at is left out. The listing is
// done before anything below is opened, so that one deep tree holds only a
// descriptor per level on the way down.
base::Result<std::vector<Found>> entries_of(int dir) {
    std::vector<std::string> names;
    TRY(base::for_each_entry(dir, [&](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return true;
    }));
    std::vector<Found> found;
    found.reserve(names.size());
    for (std::string& name : names) {
        auto st = base::sys::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted);
        if (st) found.push_back({std::move(name), *st});
    }
    return found;
}

uint64_t size_below(int dir, const struct ::statx& device);

// A link counts nothing, like the links at the top that are left out.
uint64_t size_of(int dir, const Found& entry, const struct ::statx& device) {
    if (!same_device(entry.st, device)) return 0;
    if (S_ISLNK(entry.st.stx_mode)) return 0;
    if (!S_ISDIR(entry.st.stx_mode)) return blocks_of(entry.st);
    auto folder = open_folder(dir, entry.name.c_str(), kResolveInside);
    if (!folder) return 0;
    return size_below(folder->get(), device);
}

uint64_t size_below(int dir, const struct ::statx& device) {
    auto entries = entries_of(dir);
    if (!entries) return 0;
    uint64_t total = 0;
    for (const Found& entry : *entries) total = saturating_add(total, size_of(dir, entry, device));
    return total;
}

}  // namespace

base::Result<std::vector<SpaceEntry>> read_space(const std::string& mount_point, const std::string& relative) {
    std::string shown = relative.empty() ? mount_point : mount_point + "/" + relative;
    auto context = [&](const base::Error& error) { return base::Error::system(error.code, shown); };
    auto top = open_folder(AT_FDCWD, mount_point.c_str(), RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (!top) return std::unexpected(context(top.error()));
    base::Fd folder = std::move(*top);
    if (!relative.empty()) {
        auto below = open_folder(folder.get(), relative.c_str(), kResolveInside);
        if (!below) return std::unexpected(context(below.error()));
        folder = std::move(*below);
    }
    auto device = base::sys::statx(folder.get(), "", AT_EMPTY_PATH, kWanted);
    if (!device) return std::unexpected(context(device.error()));
    auto entries = entries_of(folder.get());
    if (!entries) return std::unexpected(context(entries.error()));
    std::vector<SpaceEntry> out;
    for (const Found& entry : *entries) {
        if (S_ISLNK(entry.st.stx_mode)) continue;
        out.push_back({entry.name, size_of(folder.get(), entry, *device), S_ISDIR(entry.st.stx_mode)});
    }
    return out;
}

}  // namespace cli
