/*
 * Counts open connections per user and in total, under one mutex. enter checks both limits before
 * counting, and leave takes the count back.
 */
#include "daemon/server/counters.h"

namespace volimod {

bool ConnectionCounters::enter(uint32_t uid) {
    std::lock_guard lock(mutex_);
    if (total_ >= kMostInAll) return false;
    auto it = counts_.find(uid);
    // For example, a user who already has 8 connections is refused even when only 10 are open in
    // all.
    if (it != counts_.end() && it->second >= kMostPerUser) return false;
    ++counts_[uid];
    ++total_;
    return true;
}

void ConnectionCounters::leave(uint32_t uid) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(uid);
    // Leaving for a user with no count changes nothing, so total_ is never decremented without a
    // matching enter.
    if (it == counts_.end()) return;
    --total_;
    // A user's entry is erased at zero, which keeps the map free of zero counts; of then reports 0
    // for that user.
    if (--it->second == 0) counts_.erase(it);
}

uint64_t ConnectionCounters::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

uint64_t ConnectionCounters::of(uint32_t uid) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(uid);
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace volimod
