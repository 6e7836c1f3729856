/*
 * Finds disks by name in a status. Names are compared byte by byte with only ASCII A to Z folded,
 * so non-ASCII letters must match exactly. Each lookup returns the first match in status order.
 */
#include "user/settings/disk_names.h"

#include <algorithm>

namespace user {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_disk_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

const protocol::Disk* own_disk_named(const protocol::Status& status, std::string_view name) {
    for (const protocol::Disk& disk : status.disks)
        if (disk.owner == status.you && same_disk_name(disk.name, name)) return &disk;
    return nullptr;
}

const protocol::StartupDisk* startup_disk_named(const protocol::Status& status, std::string_view name) {
    for (const protocol::StartupDisk& startup : status.startup)
        if (same_disk_name(startup.spec.name, name)) return &startup;
    return nullptr;
}

}  // namespace user
