#include "daemon/support/user_names.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace volimod {

std::string look_up_user_name(uint32_t uid) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == EINTR) continue;
        if (error != 0 || found == nullptr || found->pw_name == nullptr) return std::to_string(uid);
        return found->pw_name;
    }
}

std::string UserNames::name_of(uint32_t uid, Clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        auto it = names_.find(uid);
        if (it != names_.end() && now - it->second.looked_up < life) return it->second.name;
    }
    std::string name = lookup_(uid);
    std::lock_guard lock(mutex_);
    if (names_.size() >= most_names) names_.clear();
    names_[uid] = Cached{name, now};
    return name;
}

size_t UserNames::size() const {
    std::lock_guard lock(mutex_);
    return names_.size();
}

}  // namespace volimod
