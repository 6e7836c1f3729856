/*
 * Turns the redirect list into archive entries keyed by disk name, and checks a disk for an
 * existing redirect. Both rely on belongs_to to tie an entry to a disk record.
 */
#include "user/settings/redirects.h"

#include <algorithm>

namespace user {

namespace {

template <class DiskRecord>
void add_targets_of(const DiskRecord& disk, const std::string& name, const std::vector<Redirect>& list,
                    std::vector<DiskRedirect>& out) {
    // `seen` is per disk: the same target on two disks is exported for each, while repeats on one
    // disk are exported once.
    std::vector<RedirectTarget> seen;
    for (const Redirect& entry : list) {
        if (!belongs_to(entry, disk) || std::ranges::find(seen, entry.target) != seen.end()) continue;
        seen.push_back(entry.target);
        out.push_back({name, entry.target});
    }
}

}  // namespace

std::vector<DiskRedirect> exported_redirects(const protocol::Status& status, const std::vector<Redirect>& list) {
    std::vector<DiskRedirect> out;
    for (const protocol::Disk& disk : status.disks)
        if (disk.owner == status.you) add_targets_of(disk, disk.name, list, out);
    for (const protocol::StartupDisk& startup : status.startup)
        if (!startup.mounted) add_targets_of(startup, startup.spec.name, list, out);
    return out;
}

bool has_redirect(const std::vector<Redirect>& list, const protocol::Disk& disk, const RedirectTarget& target) {
    // Targets compare by kind and value through RedirectTarget's equality.
    return std::ranges::any_of(list, [&](const Redirect& entry) { return entry.target == target && belongs_to(entry, disk); });
}

}  // namespace user
