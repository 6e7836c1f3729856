/*
 * Sizes a speed test from the disk's free room, makes its test data and folder name, and keeps its
 * rates within their types.
 */
#include "diskspeed/figures.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace diskspeed {

uint64_t free_room(uint64_t size, uint64_t used) { return used > size ? 0 : size - used; }

std::optional<uint64_t> bench_test_size(uint64_t free) {
    if (free < kBenchLeastFree) return std::nullopt;
    // For example, 100 MiB free tests 50 MiB, and 1 GiB free is held to the 256 MiB cap.
    return std::min(free / 2, kBenchLargestTest);
}

// Partial pieces are dropped: a 50 MiB test gives 12 pieces of 4 MiB.
uint64_t bench_pieces(uint64_t test_size) { return test_size / kBenchPieceSize; }

uint64_t bytes_per_second(uint64_t bytes, double seconds) {
    double rate = static_cast<double>(bytes) / seconds;
    if (!(rate > 0)) return 0;  // NaN too
    // 2^64 is the first double past the type; converting it would be undefined.
    if (rate >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rate);
}

double files_per_second(uint64_t files, double seconds) {
    double rate = static_cast<double>(files) / seconds;
    if (!(rate > 0)) return 0;
    // This caps the infinite rate that a time of zero seconds gives.
    return std::min(rate, std::numeric_limits<double>::max());
}

void fill_bench_pattern(std::span<std::byte> buffer) {
    // Because 31 and 251 share no factor, each run of 251 bytes holds every value from 0 to 250
    // once.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::byte>((31 * (i % 251)) % 251);
}

std::string bench_folder_name(pid_t pid, unsigned counter) {
    return fmt::format(".memvane-bench-{}-{}", pid, counter);
}

}  // namespace diskspeed
