/*
 * Checks the bench command's text: speed_text scales a byte rate by 1024 per unit, files_rate_text
 * rounds a files-per-second rate to a whole number, and table_text lays out the rows that
 * bench_rows builds, with or without a home folder row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cli/commands/bench_table.h"

namespace cli {
namespace {

TEST(BenchTable, SpeedsAndRates) {
    struct Speed {
        uint64_t bytes;
        const char* text;
    };
    // 1023 stays in bytes, while 1536 is 1.5 × 1024 and so shows as 1.5 KB; whole values drop the
    // decimal.
    for (const Speed& c : {Speed{0, "0 bytes/s"}, Speed{1023, "1023 bytes/s"}, Speed{1536, "1.5 KB/s"},
                           Speed{1610612736, "1.5 GB/s"}, Speed{104857600, "100 MB/s"}})
        EXPECT_EQ(speed_text(c.bytes), c.text) << c.bytes;

    struct Rate {
        double rate;
        const char* text;
    };
    // 0.5 rounds up to 1 and 1234.5 up to 1235; negative rates show 0, and the largest double
    // stops at the uint64 maximum.
    for (const Rate& c : {Rate{0, "0/s"}, Rate{0.4, "0/s"}, Rate{0.5, "1/s"}, Rate{1234.49, "1234/s"},
                          Rate{1234.5, "1235/s"}, Rate{-3, "0/s"},
                          Rate{std::numeric_limits<double>::max(), "18446744073709551615/s"}})
        EXPECT_EQ(files_rate_text(c.rate), c.text) << c.rate;
}

TEST(BenchTable, RowsWithAndWithoutTheHomeFolder) {
    diskspeed::Measurement disk{2147483648, 3221225472, 51234.6};
    diskspeed::Measurement home{524288000, 1048576, 999.5};
    // Measurement fields map to the write, read and small-files columns; 51234.6 rounds to 51235,
    // and every column but the last is padded to its widest cell plus two spaces.
    EXPECT_EQ(table_text(bench_rows("Build", disk, std::nullopt)),
              "DISK   WRITE   READ    SMALL FILES\n"
              "Build  2 GB/s  3 GB/s  51235/s\n");
    EXPECT_EQ(table_text(bench_rows("Build", disk, home)),
              "DISK         WRITE     READ    SMALL FILES\n"
              "Build        2 GB/s    3 GB/s  51235/s\n"
              "Home folder  500 MB/s  1 MB/s  1000/s\n");
}

}  // namespace
}  // namespace cli
