/*
 * Turns bench measurements into text rows. Speeds go through format_size with "/s" appended, and
 * small-file rates are rounded to whole numbers. bench_rows puts the header first, then the disk's
 * row, then a home folder row when one was measured.
 */
#include "cli/commands/bench_table.h"

#include <cmath>

#include <fmt/format.h>

namespace cli {

std::string speed_text(uint64_t bytes_per_second) { return fmt::format("{}/s", format_size(bytes_per_second)); }

std::string files_rate_text(double files_per_second) {
    double rounded = std::round(files_per_second);
    uint64_t whole = 0;
    // 18446744073709551616.0 is 2^64, the first double above UINT64_MAX, so larger values clamp.
    // NaN and negative rates fail both tests and give 0, and 1234.6 gives "1235/s".
    if (rounded >= 18446744073709551616.0) whole = UINT64_MAX;
    else if (rounded > 0) whole = static_cast<uint64_t>(rounded);
    return fmt::format("{}/s", whole);
}

namespace {

Row row_of(std::string_view name, const diskspeed::Measurement& measured) {
    return {std::string(name), speed_text(measured.write_speed), speed_text(measured.read_speed),
            files_rate_text(measured.small_files)};
}

}  // namespace

std::vector<Row> bench_rows(std::string_view disk_name, const diskspeed::Measurement& disk,
                            const std::optional<diskspeed::Measurement>& home) {
    // The header row comes first, then the measured disk's row.
    std::vector<Row> rows{{"DISK", "WRITE", "READ", "SMALL FILES"}, row_of(disk_name, disk)};
    if (home) rows.push_back(row_of("Home folder", *home));
    return rows;
}

}  // namespace cli
