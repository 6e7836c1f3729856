// The figures of a speed measurement, apart from the files it writes: how
// much to write for a disk's free room, the test data, the folder's name, and
// rates that stay within their types whatever the clock says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace diskspeed {

// The large file is written and read in pieces of this size.
inline constexpr uint64_t kBenchPieceSize = 4194304;
// Direct input and output wants its buffers aligned to the block size.
inline constexpr size_t kBenchAlignment = 4096;
inline constexpr size_t kBenchSmallFileSize = 4096;
inline constexpr unsigned kBenchSmallFiles = 1000;
// Less free room than this would measure too little to mean anything.
inline constexpr uint64_t kBenchLeastFree = 33554432;
inline constexpr uint64_t kBenchLargestTest = 268435456;
// How many names of the test folder are tried before giving up.
inline constexpr unsigned kBenchFolderTries = 100;

struct Measurement {
    uint64_t write_speed = 0;  // bytes per second
    uint64_t read_speed = 0;   // bytes per second
    double small_files = 0;    // files made, written and removed per second

    bool operator==(const Measurement&) const = default;
};

// A disk's size minus its used bytes; nothing when more is used than it holds.
uint64_t free_room(uint64_t size, uint64_t used);
// Half the free room, at most 256 MiB; none when less than 32 MiB is free.
std::optional<uint64_t> bench_test_size(uint64_t free);
// Whole pieces of the large file that fit in the test size.
uint64_t bench_pieces(uint64_t test_size);

// Rates cut to their type's range: a time of zero gives the largest value,
// and nothing (or a clock that went wrong) gives 0.
uint64_t bytes_per_second(uint64_t bytes, double seconds);
double files_per_second(uint64_t files, double seconds);

// The large file's data: byte i is (31 × i) mod 251, so no page repeats the
// one before and nothing along the way can fold pages together.
void fill_bench_pattern(std::span<std::byte> buffer);

// ".memvane-bench-{pid}-{counter}".
std::string bench_folder_name(pid_t pid, unsigned counter);

}  // namespace diskspeed
