/*
 * Turns the user's words into RedirectTarget values and back, and stores them as JSON.
 * parse_target recognises temp, "app:" names and the names of kTable, matched case-insensitively;
 * any other word is taken as a folder, made absolute against the working folder or home. name_form
 * gives back a word that parses to the same target for every kind except folder, which gives the
 * path itself. to_json and read_json use "kind" and "value", with known folders stored by each
 * row's JSON word. known_folder_path and app_folders locate the folders these targets stand for.
 */
#include "user/redirects/target.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/listing.h"
#include "base/sys.h"
#include "base/path_components.h"
#include "user/places.h"

namespace user {

namespace {

using Kind = RedirectTarget::Kind;

// info_of indexes this table by the enum's numeric value, so row i must describe the KnownFolder
// whose value is i. parse_target also matches the lowercase names in this order.
constexpr std::array<KnownFolderInfo, 12> kTable = {{
    {KnownFolder::npm, "npm", "npm", "npm-cache"},
    {KnownFolder::yarn, "yarn", "yarn", "yarn-cache"},
    {KnownFolder::pip, "pip", "pip", "pip-cache"},
    {KnownFolder::cargo, "cargo", "cargo", "cargo-registry"},
    {KnownFolder::gradle, "gradle", "gradle", "gradle-caches"},
    {KnownFolder::maven, "maven", "maven", "maven-repository"},
    {KnownFolder::go, "go", "go", "go-build"},
    {KnownFolder::nuget, "nuget", "nuget", "nuget-packages"},
    {KnownFolder::nuget_http, "nuget-http", "nugethttp", "nuget-http-cache"},
    {KnownFolder::chrome, "chrome", "chrome", "chrome-cache"},
    {KnownFolder::edge, "edge", "edge", "edge-cache"},
    {KnownFolder::firefox, "firefox", "firefox", "firefox-cache"},
}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// ASCII only: "NPM" gives "npm", and any byte outside A–Z is left unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string cargo_home() {
    // The variable is used when absolute_env gives a non-empty value; otherwise ".cargo" in the
    // home folder is used.
    std::string set = absolute_env("CARGO_HOME");
    return set.empty() ? join_path(home_folder(), ".cargo") : set;
}

// A word that is neither a known name nor an app: a folder, relative to the
// working folder unless it starts at "/" or "~".
std::string folder_of_word(std::string_view word, std::string_view current) {
    if (word == "~") return home_folder();
    if (word.starts_with("~/")) return base::normalise_path(join_path(home_folder(), word.substr(2)));
    if (word.starts_with('/')) return base::normalise_path(word);
    std::string base(current);
    auto parts = base::path_components(word);
    size_t up = 0;
    // Only leading ".." parts are taken off the working folder here. For example, "/home/a/src"
    // with "../../b" gives base "/home", then "/home/b". At "/a" one ".." gives "/" and a further
    // one stays at "/".
    while (up < parts.size() && parts[up] == "..") {
        size_t cut = base.find_last_of('/');
        if (cut == std::string::npos) base.clear();
        else base.erase(cut == 0 ? 1 : cut);
        ++up;
    }
    std::string rest;
    // The remaining parts, including any later "..", are joined with "/" and left to
    // normalise_path.
    for (size_t i = up; i < parts.size(); ++i) rest = rest.empty() ? std::string(parts[i]) : rest + "/" + std::string(parts[i]);
    return base::normalise_path(join_path(base, rest));
}

std::string working_folder() {
    char buffer[4096];
    // If getcwd fails, the working folder is empty, and relative words are joined to an empty
    // base.
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

}  // namespace

const std::array<KnownFolderInfo, 12>& known_folders() { return kTable; }

const KnownFolderInfo& info_of(KnownFolder folder) { return kTable[static_cast<size_t>(folder)]; }

std::string known_folder_path(KnownFolder folder) {
    switch (folder) {
        // Every enumerator has a case. The empty result after the switch is reached only for a
        // value outside the enum.
        case KnownFolder::npm: return join_path(home_folder(), ".npm/_cacache");
        case KnownFolder::yarn: return join_path(cache_folder(), "yarn");
        case KnownFolder::pip: return join_path(cache_folder(), "pip");
        case KnownFolder::cargo: return join_path(cargo_home(), "registry");
        case KnownFolder::gradle: return join_path(home_folder(), ".gradle/caches");
        case KnownFolder::maven: return join_path(home_folder(), ".m2/repository");
        case KnownFolder::go: return join_path(cache_folder(), "go-build");
        case KnownFolder::nuget: return join_path(home_folder(), ".nuget/packages");
        case KnownFolder::nuget_http: return join_path(data_folder(), "NuGet/http-cache");
        case KnownFolder::chrome: return join_path(cache_folder(), "google-chrome");
        case KnownFolder::edge: return join_path(cache_folder(), "microsoft-edge");
        case KnownFolder::firefox: return join_path(cache_folder(), "mozilla/firefox");
    }
    return {};
}

bool RedirectTarget::operator==(const RedirectTarget& other) const {
    // Any two temp targets are equal. App and folder targets compare only `value`, and known
    // targets only `known`, so a stray `value` is ignored.
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::known: return known == other.known;
        case Kind::temp: return true;
        case Kind::app:
        case Kind::folder: return value == other.value;
    }
    return false;
}

RedirectTarget parse_target(std::string_view word, std::string_view current_folder) {
    std::string_view trim = trimmed(word);
    std::string folded = lower(trim);
    // Keywords are matched trimmed and case-folded, so " Temp " and "TMP" both give temp.
    if (folded == "tmp" || folded == "temp") return RedirectTarget::of_temp();
    // The app name keeps its case but is trimmed: " APP: Code " gives app "Code".
    if (folded.starts_with("app:")) return RedirectTarget::of_app(std::string(trimmed(trim.substr(4))));
    for (const KnownFolderInfo& info : kTable)
        if (folded == info.name) return RedirectTarget::of_known(info.value);
    return RedirectTarget::of_folder(folder_of_word(word, current_folder));
}

RedirectTarget parse_target(std::string_view word) { return parse_target(word, working_folder()); }

std::string name_form(const RedirectTarget& target) {
    switch (target.kind) {
        case Kind::known: return std::string(info_of(target.known).name);
        case Kind::app: return fmt::format("app:{}", target.value);
        case Kind::temp: return "temp";
        case Kind::folder: return target.value;
    }
    return {};
}

std::string shown_form(const RedirectTarget& target) { return shown_form(target, home_folder()); }

std::string shown_form(const RedirectTarget& target, std::string_view home) {
    if (target.kind == Kind::folder) return shown_path(target.value, home);
    return name_form(target);
}

nlohmann::ordered_json to_json(const RedirectTarget& target) {
    nlohmann::ordered_json json;
    switch (target.kind) {
        case Kind::known:
            json["kind"] = "known";
            // Stored by the table's JSON word rather than the enum number; nuget_http, for
            // example, is written as "nugethttp". Temp has no "value" key.
            json["value"] = std::string(info_of(target.known).json);
            break;
        case Kind::app:
            json["kind"] = "app";
            json["value"] = target.value;
            break;
        case Kind::temp: json["kind"] = "temp"; break;
        case Kind::folder:
            json["kind"] = "folder";
            json["value"] = target.value;
            break;
    }
    return json;
}

protocol::ReadResult read_json(const nlohmann::json& json, RedirectTarget& out) {
    // `out` is assigned only on success; every failure returns a message before touching it.
    if (!json.is_object()) return std::unexpected("a target is not an object");
    auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) return std::unexpected("a target has no \"kind\"");
    const std::string& word = kind->get_ref<const std::string&>();
    // Temp needs no "value"; every other kind needs a string one.
    if (word == "temp") {
        out = RedirectTarget::of_temp();
        return {};
    }
    auto value = json.find("value");
    if (value == json.end() || !value->is_string()) return std::unexpected("a target has no \"value\"");
    const std::string& text = value->get_ref<const std::string&>();
    if (word == "app") out = RedirectTarget::of_app(text);
    else if (word == "folder") out = RedirectTarget::of_folder(text);
    else if (word == "known") {
        // Looks the value up among the JSON words, so a name such as "nuget-http" read from the
        // file is not accepted here.
        auto found = std::ranges::find(kTable, std::string_view(text), &KnownFolderInfo::json);
        if (found == kTable.end()) return std::unexpected(fmt::format("\"{}\" is no known folder", text));
        out = RedirectTarget::of_known(found->value);
    } else {
        return std::unexpected(fmt::format("\"{}\" is no kind of target", word));
    }
    return {};
}

std::vector<std::string> app_folders() {
    std::vector<std::string> names;
    // If the config folder cannot be opened, the list is empty.
    auto config = base::sys::open_at(AT_FDCWD, config_folder().c_str(), O_RDONLY | O_DIRECTORY);
    if (!config) return names;
    (void)base::for_each_entry(config->get(), [&](std::string_view name, unsigned char) {
        std::string entry(name);
        for (std::string_view cache : kAppCacheFolders) {
            struct stat st{};
            std::string inner = entry + "/" + std::string(cache);
            // fstatat with no flags follows links, so an entry whose cache folder is a link to a
            // directory also counts.
            if (::fstatat(config->get(), inner.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
                // The break keeps each entry to one occurrence, however many cache folders it
                // holds.
                names.push_back(entry);
                break;
            }
        }
        return true;
    });
    // Sorted so the result does not depend on the order in which the directory lists its entries.
    std::ranges::sort(names);
    return names;
}

}  // namespace user
