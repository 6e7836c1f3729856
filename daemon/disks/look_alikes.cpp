/*
 * Collects the names of disks present and being made, and refuses a name whose look-alike key
 * matches another name that differs beyond ASCII case.
 */
#include "daemon/disks/look_alikes.h"

#include "base/ascii.h"
#include "base/look_alike.h"

namespace volimod {

std::vector<std::string> names_there(const Registry& registry, const Refreshed& refreshed,
                                     std::optional<size_t> except) {
    std::vector<std::string> names;
    // Only the disk whose index equals `except` is left out; with nullopt every disk is kept.
    for (const MatchedDisk& disk : refreshed.disks)
        if (disk.index != except) names.push_back(disk_name_of(disk.entry.mount_point));
    for (const DiskBeingMade& making : registry.being_made) names.push_back(disk_name_of(making.folder));
    return names;
}

Decision<void> check_look_alike(std::string_view name, const std::vector<std::string>& names) {
    std::u32string key = base::look_alike_key(name);
    for (const std::string& other : names)
        if (!base::equal_ignoring_ascii_case(name, other) && base::look_alike_key(other) == key)
            return refuse(protocol::problem::NameTaken{other});
    return {};
}

}  // namespace volimod
