// Where disks live: a user's own disks in the folder of the user's name under
// the media root, disks open to all under "RAM disks".
#pragma once

#include <string>
#include <string_view>

namespace volimod {

// Looks the media root up once for the whole run: "/run/media" when that is
// a folder, else "/media". The daemon calls it as it starts; desktop tools
// make "/run/media" later (at the first removable drive), and the disks of
// this run must not move away from their entries when they do.
void decide_media_root();
// The root decided at start (decided on the first call when not yet).
const std::string& media_root();
std::string own_folder(std::string_view user_name);
std::string shared_folder();

}  // namespace volimod
