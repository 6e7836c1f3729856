/*
 * Builds a template from a disk's status record by copying its description field by field, then
 * gathering the redirect targets that belong to that disk.
 */
#include "user/templates/disk.h"

#include <algorithm>

namespace user {

Template template_of_disk(const protocol::Disk& disk, const std::vector<Redirect>& redirects) {
    Template value;
    value.spec.name = disk.name;
    value.spec.size = disk.size;
    value.spec.access = disk.access;
    if (disk.at_folder) value.spec.folder = disk.mount_point;
    value.spec.folders = disk.folders;
    value.spec.seed = disk.seed;
    value.spec.keep_files = disk.kept.has_value();
    value.spec.copies = disk.kept ? disk.kept->copies : 2;
    value.startup = disk.startup;
    // A target shared by several entries is added once, at the place of its first entry. The check
    // uses RedirectTarget's equality.
    for (const Redirect& entry : redirects)
        if (belongs_to(entry, disk) && std::ranges::find(value.redirects, entry.target) == value.redirects.end())
            value.redirects.push_back(entry.target);
    return value;
}

}  // namespace user
