// How far `grow` may take a disk: a step that leaves memory for programs and
// for what the other disks may still fill, and never makes the disks take
// more than three quarters of the memory. Pure arithmetic on status figures.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/records.h"

namespace cli {

// The figures of one status that the step depends on.
struct GrowFigures {
    uint64_t total = 0;      // memory
    uint64_t available = 0;  // memory
    uint64_t sizes = 0;      // of every disk in the status, saturated
    uint64_t used = 0;       // of every disk in the status, saturated
    uint64_t size = 0;       // of the disk to grow
    bool operator==(const GrowFigures&) const = default;
};

struct Growth {
    uint64_t reserve = 0;  // memory kept for programs
    uint64_t room = 0;     // memory left once the reserve and the disks' free parts are set aside
    uint64_t step = 0;     // what the disk may gain, a multiple of 256 MiB
    uint64_t least = 0;    // the smallest step worth taking, a multiple of 256 MiB
    // The new size; none when the step is below the least.
    std::optional<uint64_t> new_size;
    bool operator==(const Growth&) const = default;
};

// Steps and sizes move in quarters of a GiB.
inline constexpr uint64_t kGrowUnit = 268435456;

GrowFigures grow_figures(const protocol::Status& status, const protocol::Disk& disk);
Growth plan_growth(const GrowFigures& figures);

}  // namespace cli
