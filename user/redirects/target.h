// What a redirect is for: one of the well-known folders of developer tools
// and browsers, an application's caches in the configuration folder, the
// temporary folder (never accepted), or a folder named by its path.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/json.h"

namespace user {

enum class KnownFolder { npm, yarn, pip, cargo, gradle, maven, go, nuget, nuget_http, chrome, edge, firefox };

struct KnownFolderInfo {
    KnownFolder value;
    std::string_view name;     // typed on the command line, and how it is shown
    std::string_view json;     // the "value" in JSON
    std::string_view on_disk;  // its folder on the disk
};

// The twelve, in the order they are listed.
const std::array<KnownFolderInfo, 12>& known_folders();
const KnownFolderInfo& info_of(KnownFolder folder);
// Where the tool keeps the folder, from the environment now.
std::string known_folder_path(KnownFolder folder);

struct RedirectTarget {
    enum class Kind { known, app, temp, folder };
    Kind kind = Kind::temp;
    KnownFolder known = KnownFolder::npm;  // for known only
    std::string value;                     // the app's folder name, or the path

    static RedirectTarget of_known(KnownFolder folder) { return {Kind::known, folder, {}}; }
    static RedirectTarget of_app(std::string name) { return {Kind::app, KnownFolder::npm, std::move(name)}; }
    static RedirectTarget of_temp() { return {}; }
    static RedirectTarget of_folder(std::string path) { return {Kind::folder, KnownFolder::npm, std::move(path)}; }

    // The same target: same kind; for known the same value; for app and
    // folder the same text; temp matches temp.
    bool operator==(const RedirectTarget& other) const;
};

// A word as typed (never fails: a bad folder is caught when it is added).
// `current_folder` is the working folder, empty when it cannot be read.
RedirectTarget parse_target(std::string_view word, std::string_view current_folder);
// As parse_target with the process's working folder.
RedirectTarget parse_target(std::string_view word);

// "npm", "app:Code", "temp", or the folder's path.
std::string name_form(const RedirectTarget& target);
// As name_form, but a folder inside the home folder reads "~/...".
std::string shown_form(const RedirectTarget& target);
std::string shown_form(const RedirectTarget& target, std::string_view home);

// {"kind": "known", "value": "nugethttp"}; temp has no "value".
nlohmann::ordered_json to_json(const RedirectTarget& target);
protocol::ReadResult read_json(const nlohmann::json& json, RedirectTarget& out);

// The three cache folders an app keeps in its folder of the configuration
// folder, in the order they are put on a disk.
inline constexpr std::array<std::string_view, 3> kAppCacheFolders = {"Cache", "Code Cache", "GPUCache"};

// The folders of the configuration folder that hold at least one of the
// app cache folders as a folder, in byte order of their names.
std::vector<std::string> app_folders();

}  // namespace user
