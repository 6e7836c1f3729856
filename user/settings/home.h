// Settings taken to another computer, or to another user, name folders in
// the home folder they came from; those move to the importing user's home
// folder, the rest stays where it points.
#pragma once

#include <string>
#include <string_view>

#include "user/settings/archive.h"

namespace user {

// `path` with the home folder `from` replaced by `to` when it lies in it, by
// components (normalised); otherwise unchanged. A `from` that is empty, "/"
// or relative moves nothing.
std::string moved_home_path(std::string_view path, std::string_view from, std::string_view to);

// Moves the folder and seed of each startup disk and of each template's
// disk, and the folder targets of the redirects and of the templates, from
// the archive's home folder to `home`.
void move_home_paths(SettingsArchive& archive, std::string_view home);

}  // namespace user
