// The feed's address and the maker's domain are settings of the build
// (VOLIMO_UPDATE_FEED and VOLIMO_UPDATE_DOMAIN in CMakeLists.txt); nothing
// at run time, the environment included, can point the program elsewhere.
#include "updates/updates.h"

#include "base/version.h"
#include "user/places.h"

#if !defined(VOLIMO_UPDATE_FEED) || !defined(VOLIMO_UPDATE_DOMAIN)
#error "VOLIMO_UPDATE_FEED and VOLIMO_UPDATE_DOMAIN come from CMakeLists.txt"
#endif

namespace updates {

UpdateSettings built_in_update_settings() {
    return UpdateSettings{
        .feed = VOLIMO_UPDATE_FEED,
        .domain = VOLIMO_UPDATE_DOMAIN,
        .running_version = base::version,
        .user_agent = std::string("Quorvane Memvane/") + base::version,
        .updates_folder = user::join_path(user::join_path(user::cache_folder(), "quorvane-memvane"), "updates"),
    };
}

}  // namespace updates
