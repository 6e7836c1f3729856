/*
 * Works out the user's folders from the environment on every call. Only absolute values are kept,
 * and a missing one falls back to a path below the home folder, which itself falls back to "/".
 * join_path puts the pieces together with exactly one slash. shown_path turns a path under the
 * home folder into the "~/" form that messages use.
 */
#include "user/places.h"

#include <cstdlib>

namespace user {

std::string absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An unset, empty or relative value comes back empty, so a relative XDG_CACHE_HOME makes
    // cache_folder fall back to home plus ".cache".
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

std::string home_folder() {
    std::string home = absolute_env("HOME");
    return home.empty() ? "/" : home;
}

namespace {
std::string xdg_or(const char* name, std::string_view below_home) {
    std::string set = absolute_env(name);
    return set.empty() ? join_path(home_folder(), below_home) : set;
}
}  // namespace

std::string cache_folder() { return xdg_or("XDG_CACHE_HOME", ".cache"); }
std::string data_folder() { return xdg_or("XDG_DATA_HOME", ".local/share"); }
std::string config_folder() { return xdg_or("XDG_CONFIG_HOME", ".config"); }
std::string settings_folder() { return join_path(config_folder(), "quorvane-memvane"); }

// Trailing slashes are trimmed only while the folder is longer than one character, so "/"
// survives: ("/", "/x") gives "/x", and ("/home/ann//", "/.cache") gives "/home/ann/.cache".
std::string join_path(std::string_view folder, std::string_view rest) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::string(folder);
    if (folder.empty()) return std::string(rest);
    std::string joined(folder);
    if (joined.back() != '/') joined += '/';
    joined += rest;
    return joined;
}

std::string shown_path(std::string_view path) { return shown_path(path, home_folder()); }

std::string shown_path(std::string_view path, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // A home of "/" is never shortened, since every absolute path would start with it.
    if (home == "/" || home.empty() || !path.starts_with(home)) return std::string(path);
    std::string_view rest = path.substr(home.size());
    if (!rest.empty() && rest.front() != '/') return std::string(path);  // "/home/ann" vs "/home/anna"
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // With home "/home/ann", both "/home/ann" and "/home/ann/" give "~/", and "/home/ann//docs"
    // gives "~/docs".
    return "~/" + std::string(rest);
}

}  // namespace user
