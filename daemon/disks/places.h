// Where disks live: a user's own disks in the folder of the user's name under
// the media root, disks open to all under "RAM disks".
#pragma once

#include <string>
#include <string_view>

namespace daemon {

// "/run/media" when that is a folder, else "/media".
std::string media_root();
std::string own_folder(std::string_view user_name);
std::string shared_folder();

}  // namespace daemon
