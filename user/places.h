// Where the user's own things live, worked out from the environment each time
// they are needed: the home, cache, data and configuration folders, and the
// settings folder that holds the lists of redirects and templates.
#pragma once

#include <string>
#include <string_view>

namespace user {

// `name` of the environment when it is set, not empty and absolute; else empty.
std::string absolute_env(const char* name);

std::string home_folder();    // HOME, else "/"
std::string cache_folder();   // XDG_CACHE_HOME, else home + ".cache"
std::string data_folder();    // XDG_DATA_HOME, else home + ".local/share"
std::string config_folder();  // XDG_CONFIG_HOME, else home + ".config"
std::string settings_folder();  // config + "quorvane-memvane"

// `folder` joined with `rest` by one slash, whatever slashes either carries.
std::string join_path(std::string_view folder, std::string_view rest);

// A path as messages show it: "~/" and the rest inside the home folder (by
// components; the home folder itself is "~/"), unless home is "/".
std::string shown_path(std::string_view path);
std::string shown_path(std::string_view path, std::string_view home);

}  // namespace user
