// The table `bench` prints: a disk's speeds, and those of the disk of the
// home folder beside them when asked to compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "diskspeed/figures.h"

namespace cli {

// "1.5 GB/s": a speed in bytes per second.
std::string speed_text(uint64_t bytes_per_second);
// "1234/s": a rate rounded to a whole number.
std::string files_rate_text(double files_per_second);

// The header DISK, WRITE, READ, SMALL FILES; the disk's row; and, with a
// measurement of the home folder, the row "Home folder".
std::vector<Row> bench_rows(std::string_view disk_name, const diskspeed::Measurement& disk,
                            const std::optional<diskspeed::Measurement>& home);

}  // namespace cli
