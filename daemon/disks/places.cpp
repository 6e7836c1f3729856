/*
 * Picks the media root once per run and builds the disk folders beneath it. The function-local
 * static in media_root makes the first call fix the choice for every later call.
 */
#include "daemon/disks/places.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace volimod {

namespace {

std::string look_up_media_root() {
    struct stat st{};
    if (::stat("/run/media", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/media";
    return "/media";
}

}  // namespace

void decide_media_root() { (void)media_root(); }

const std::string& media_root() {
    static const std::string root = look_up_media_root();
    return root;
}

std::string own_folder(std::string_view user_name) { return fmt::format("{}/{}", media_root(), user_name); }

std::string shared_folder() { return media_root() + "/RAM disks"; }

}  // namespace volimod
