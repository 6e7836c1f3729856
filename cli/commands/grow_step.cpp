#include "cli/commands/grow_step.h"

#include <algorithm>

#include "cli/output.h"

namespace cli {

namespace {

// A fraction of a size, cut toward zero to whole bytes.
uint64_t part_of(double fraction, uint64_t bytes) {
    double value = fraction * static_cast<double>(bytes);
    if (!(value >= 0)) return 0;
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

// Subtractions stop at zero: what is not there cannot be handed out.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t round_down(uint64_t bytes) { return bytes / kGrowUnit * kGrowUnit; }

uint64_t round_up(uint64_t bytes) {
    uint64_t down = round_down(bytes);
    if (down == bytes) return bytes;
    return down > UINT64_MAX - kGrowUnit ? round_down(UINT64_MAX) : down + kGrowUnit;
}

}  // namespace

GrowFigures grow_figures(const protocol::Status& status, const protocol::Disk& disk) {
    GrowFigures figures{status.memory.total, status.memory.available, 0, 0, disk.size};
    for (const protocol::Disk& each : status.disks) {
        figures.sizes = saturating_add(figures.sizes, each.size);
        figures.used = saturating_add(figures.used, each.used);
    }
    return figures;
}

Growth plan_growth(const GrowFigures& f) {
    Growth growth;
    // What the disks may still fill is memory already promised.
    uint64_t headroom = minus(f.sizes, f.used);
    growth.reserve = std::max(part_of(0.1, f.total), uint64_t{2147483648});
    growth.room = minus(minus(f.available, growth.reserve), headroom);
    uint64_t half = std::max(part_of(0.5, f.size), kGrowUnit);
    uint64_t to_three_quarters = minus(part_of(0.75, f.total), f.size);
    growth.step = round_down(std::min({growth.room, half, to_three_quarters}));
    growth.least = round_up(std::max(part_of(0.25, f.size), kGrowUnit));
    if (growth.step >= growth.least) growth.new_size = saturating_add(f.size, growth.step);
    return growth;
}

}  // namespace cli
