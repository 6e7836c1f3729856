// The settings archive of "settings export" and "settings import": the
// user's startup disks, the folders kept on disks by disk name, the user's
// own templates, the app's preferences and the save interval, in one JSON
// file that may travel to another computer. An archive to import may come
// from anyone, so reading it is strict: every listed member must have its
// type, no object names a key twice, and the text is bounded in size and
// nesting.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/records.h"
#include "user/redirects/target.h"
#include "user/templates/template.h"

namespace user {

inline constexpr uint32_t kSettingsArchiveVersion = 1;

// A folder kept on a disk, the disk named as the user would name it on the
// next computer.
struct DiskRedirect {
    std::string disk_name;
    RedirectTarget target;

    bool operator==(const DiskRedirect&) const = default;
};

struct SettingsArchive {
    uint32_t version = 0;
    uint64_t exported_at = 0;
    std::string home_folder;  // the exporting user's, normalised by components
    std::vector<protocol::DiskSpec> startup_disks;
    std::vector<DiskRedirect> redirects;
    std::vector<Template> templates;  // the user's own, never the built-in ones
    nlohmann::json preferences;       // the app's; null when there were none
    std::optional<uint32_t> save_minutes;

    bool operator==(const SettingsArchive&) const = default;
};

// Pretty-printed with two spaces, the preferences' keys in byte order, and a
// final newline. Texts that are no valid UTF-8 are written with replacement
// characters rather than failing.
std::string settings_archive_text(const SettingsArchive& archive);

enum class ArchiveRefusal {
    damaged,  // no archive of this program, or a broken one
    newer,    // "version" 2 or more: written by a newer program
};

// Members not listed are ignored; a missing member reads as its empty value.
// An archive whose "version" is 2 or more is refused as newer before the
// rest is read, since a newer program may have changed the rest's shape.
std::expected<SettingsArchive, ArchiveRefusal> parse_settings_archive(std::string_view text);

}  // namespace user
