// How many connections each user has open. One user cannot take every
// connection thread: 64 are served at once in all, 8 for any one user.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace volimod {

class ConnectionCounters {
public:
    static constexpr uint64_t kMostInAll = 64;
    static constexpr uint64_t kMostPerUser = 8;

    // Counts one more connection of `uid`, or false when over a limit.
    bool enter(uint32_t uid);
    void leave(uint32_t uid);

    uint64_t total() const;
    uint64_t of(uint32_t uid) const;

private:
    mutable std::mutex mutex_;
    std::map<uint32_t, uint64_t> counts_;  // no entry holds 0
    uint64_t total_ = 0;
};

}  // namespace volimod
