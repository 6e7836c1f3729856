// User names for the status answer. Looking a name up may reach a network
// directory, so names are cached for a while and looked up outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace volimod {

// The user database's login name, or the user ID's decimal digits when the
// database does not know it.
std::string look_up_user_name(uint32_t uid);

class UserNames {
public:
    using Clock = std::chrono::steady_clock;
    using Lookup = std::function<std::string(uint32_t)>;

    static constexpr std::chrono::seconds kLife{600};
    static constexpr size_t kMostNames = 1024;

    explicit UserNames(Lookup lookup = look_up_user_name) : lookup_(std::move(lookup)) {}

    std::string name_of(uint32_t uid, Clock::time_point now = Clock::now());
    size_t size() const;

private:
    struct Cached {
        std::string name;
        Clock::time_point looked_up;
    };

    Lookup lookup_;
    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, Cached> names_;
};

}  // namespace volimod
