#include "daemon/disks/places.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace daemon {

std::string media_root() {
    struct stat st{};
    if (::stat("/run/media", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/media";
    return "/media";
}

std::string own_folder(std::string_view user_name) { return fmt::format("{}/{}", media_root(), user_name); }

std::string shared_folder() { return media_root() + "/RAM disks"; }

}  // namespace daemon
