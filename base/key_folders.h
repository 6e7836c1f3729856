// The folders in a home folder where programs keep keys, passwords, tokens
// and logged-in sessions: nothing in them, and nothing that holds them, is
// copied onto a disk or moved onto one, whoever asks (a settings file or
// template from someone else may name them). Both programs keep to one list:
// the command line for the folders it moves, the daemon for seed folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The key folders of a home folder; `config` and `data` are the user's
// configuration and data folders when they lie elsewhere than the usual
// ".config" and ".local/share" of the home (both places are listed then).
std::vector<std::string> key_folders(std::string_view home, std::string_view config = {},
                                     std::string_view data = {});

// `path` is a key folder, lies in one or holds one, by components.
bool touches_key_folder(std::string_view path, const std::vector<std::string>& key_folders);

}  // namespace base
