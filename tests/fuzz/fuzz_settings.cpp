// Arbitrary bytes as a settings archive to import. Reading never crashes and
// refuses rather than half-reads; whatever reads writes out and reads back
// as the same archive; moving its home paths only ever lands a moved path in
// the importing user's home; and the making order of its startup disks holds
// each disk exactly once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path_components.h"
#include "user/settings/archive.h"
#include "user/settings/home.h"
#include "user/settings/startup.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

constexpr std::string_view kHome = "/home/bob";

// A path either stays as written or lands in the new home.
void check_moved(const std::string& before, const std::string& after) {
    check(after == before || base::path_within(after, kHome));
}

void check_moved(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    check(before.has_value() == after.has_value());
    if (before) check_moved(*before, *after);
}

void check_homes(const user::SettingsArchive& archive) {
    user::SettingsArchive moved = archive;
    user::move_home_paths(moved, kHome);
    check(moved.startup_disks.size() == archive.startup_disks.size());
    for (size_t i = 0; i < archive.startup_disks.size(); ++i) {
        check_moved(archive.startup_disks[i].folder, moved.startup_disks[i].folder);
        check_moved(archive.startup_disks[i].seed, moved.startup_disks[i].seed);
        check(archive.startup_disks[i].name == moved.startup_disks[i].name);
    }
    for (size_t i = 0; i < archive.redirects.size(); ++i) {
        check(archive.redirects[i].disk_name == moved.redirects[i].disk_name);
        check(archive.redirects[i].target.kind == moved.redirects[i].target.kind);
        check_moved(archive.redirects[i].target.value, moved.redirects[i].target.value);
    }
    for (size_t i = 0; i < archive.templates.size(); ++i) {
        check_moved(archive.templates[i].spec.folder, moved.templates[i].spec.folder);
        check_moved(archive.templates[i].spec.seed, moved.templates[i].spec.seed);
    }
}

void check_order(const user::SettingsArchive& archive) {
    if (archive.startup_disks.size() > 64) return;  // the order is quadratic per pick
    protocol::Status status;
    status.own_folder = "/run/media/bob";
    status.shared_folder = "/run/media/RAM disks";
    auto planned = user::startup_disks_to_make(archive.startup_disks, status);
    check(planned.size() == archive.startup_disks.size());
    auto ordered = user::making_order(planned);
    check(ordered.size() == planned.size());
    for (const user::PlannedDisk& disk : planned)
        check(std::ranges::count_if(ordered, [&](const user::PlannedDisk& other) {
                  return other.spec == disk.spec && other.mount_point == disk.mount_point;
              }) == std::ranges::count_if(planned, [&](const user::PlannedDisk& other) {
                  return other.spec == disk.spec && other.mount_point == disk.mount_point;
              }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto archive = user::parse_settings_archive(bytes);
    if (!archive) return 0;
    check(archive->version <= user::kSettingsArchiveVersion);

    auto back = user::parse_settings_archive(user::settings_archive_text(*archive));
    check(back.has_value() && *back == *archive);

    check_homes(*archive);
    check_order(*archive);
    return 0;
}
