// The daemon's file descriptors, shared out to the work that walks a disk's
// tree: a save or a bringing back holds one handle for each folder level
// (up to 257 deep), an erase up to 64. Such work takes its share before it
// starts and is refused at once, with nothing changed, when the process has
// too few left, rather than failing half-way with EMFILE (a copy brought
// back half would put the disk's copies on hold).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace volimod {

inline constexpr uint64_t kTreeWalkDescriptors = 300;  // a save or a bringing back
inline constexpr uint64_t kEraseDescriptors = 80;
// Kept back for everything else: the connections (64 at once), the looks
// for programs, state files, the bus, the process's own.
inline constexpr uint64_t kOtherDescriptors = 512;

inline constexpr std::string_view kTooManyOpen =
    "the daemon has too many files open to do this now: try again once its other saves are done";

// Raises the soft limit of open files to the hard one, so the daemon has
// what it was granted (the unit sets it). Called once, at start.
void raise_descriptor_limit();

class DescriptorBudget {
public:
    // Gives the share back as it ends.
    class Share {
    public:
        Share(DescriptorBudget& budget, uint64_t count) : budget_(&budget), count_(count) {}
        Share(Share&& other) noexcept : budget_(other.budget_), count_(other.count_) { other.budget_ = nullptr; }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        Share& operator=(Share&&) = delete;
        ~Share() {
            if (budget_) budget_->give_back(count_);
        }

    private:
        DescriptorBudget* budget_;
        uint64_t count_;
    };

    // `count` descriptors for one piece of work, or none when the process's
    // limit, less what is kept back and what others hold, is too small.
    std::optional<Share> take(uint64_t count);

private:
    void give_back(uint64_t count);

    std::mutex mutex_;
    uint64_t taken_ = 0;
};

// The process's one budget.
DescriptorBudget& descriptor_budget();

}  // namespace volimod
