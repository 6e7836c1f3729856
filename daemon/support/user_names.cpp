/*
 * Caches names by user ID, and runs the possibly slow lookup with the lock released.
 */
#include "daemon/support/user_names.h"

#include "daemon/support/user_database.h"

namespace volimod {

std::string look_up_user_name(uint32_t uid) {
    if (auto user = look_up_user_record(uid)) return user->name;
    return std::to_string(uid);
}

std::string UserNames::name_of(uint32_t uid, Clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        auto it = names_.find(uid);
        // A name is reused while it is younger than kLife: one looked up at 0 s is reused until
        // 599 s.
        if (it != names_.end() && now - it->second.looked_up < kLife) return it->second.name;
    }
    std::string name = lookup_(uid);
    std::lock_guard lock(mutex_);
    // Once the cache holds 1024 names, the whole cache is emptied, which bounds its memory.
    if (names_.size() >= kMostNames) names_.clear();
    names_[uid] = Cached{name, now};
    return name;
}

size_t UserNames::size() const {
    std::lock_guard lock(mutex_);
    return names_.size();
}

}  // namespace volimod
