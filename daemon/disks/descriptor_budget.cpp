#include "daemon/disks/descriptor_budget.h"

#include <sys/resource.h>

namespace volimod {

namespace {

uint64_t soft_limit() {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

void raise_descriptor_limit() {
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<DescriptorBudget::Share> DescriptorBudget::take(uint64_t count) {
    // The limit is read each time: it is the process's, and may be changed
    // from outside while the daemon runs.
    uint64_t limit = soft_limit();
    std::lock_guard lock(mutex_);
    uint64_t usable = limit > kOtherDescriptors ? limit - kOtherDescriptors : 0;
    if (taken_ > usable || count > usable - taken_) return std::nullopt;
    taken_ += count;
    return Share(*this, count);
}

void DescriptorBudget::give_back(uint64_t count) {
    std::lock_guard lock(mutex_);
    taken_ -= count;
}

DescriptorBudget& descriptor_budget() {
    static DescriptorBudget budget;
    return budget;
}

}  // namespace volimod
