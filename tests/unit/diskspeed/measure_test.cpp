/*
 * Tests diskspeed in two parts. The pure figures cover free room, test size and piece count, rates
 * guarded against zero, negative and NaN times, the byte pattern and the bench folder name.
 * measure_folder then runs in a scratch folder, and the checks cover the names it leaves, how it
 * steps its counter past bench folders already there, and the messages of its failures.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "diskspeed/measure.h"
#include "diskspeed/figures.h"
#include "tests/unit/savedfile/saved_support.h"

namespace diskspeed {
namespace {

constexpr uint64_t kMiB = 1048576;

TEST(BenchFigures, TestSizeFollowsTheFreeRoom) {
    struct Case {
        uint64_t size, used;
        std::optional<uint64_t> test_size;
        uint64_t pieces;
    };
    // Test size is half the free room, not rounded, kept between 16 and 256 MiB, with nothing
    // below 32 MiB free; pieces is that size over 4 MiB rounded down, so 21 MiB gives 5 and 255.5
    // MiB gives 63.
    const Case cases[] = {
        {40 * kMiB, 0, 20 * kMiB, 5},  // whole pieces: 20 MiB is five of them
        {64 * kMiB, 24 * kMiB, 20 * kMiB, 5},
        {42 * kMiB, 0, 21 * kMiB, 5},  // rounded down
        {32 * kMiB, 0, 16 * kMiB, 4},          // the least that measures
        {31 * kMiB, 0, std::nullopt, 0},
        {40 * kMiB, 9 * kMiB, std::nullopt, 0},  // 31 MiB free
        {32 * kMiB - 1, 0, std::nullopt, 0},
        {10 * kMiB, 20 * kMiB, std::nullopt, 0},  // more used than the size
        {1024 * kMiB, 0, 256 * kMiB, 64},       // at most 256 MiB
        {513 * kMiB, 0, 256 * kMiB, 64},
        {511 * kMiB, 0, 511 * kMiB / 2, 63},
        {UINT64_MAX, 0, 256 * kMiB, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("size {} used {}", c.size, c.used));
        auto size = bench_test_size(free_room(c.size, c.used));
        EXPECT_EQ(size, c.test_size);
        if (size) {
            EXPECT_EQ(bench_pieces(*size), c.pieces);
        }
    }
    // Used room above the size gives zero rather than wrapping around.
    EXPECT_EQ(free_room(5, 7), 0u);
    // Less than one 4 MiB piece counts as no pieces.
    EXPECT_EQ(bench_pieces(4 * kMiB - 1), 0u);
}

TEST(BenchFigures, RatesStayWithinTheirTypes) {
    struct Case {
        uint64_t bytes;
        double seconds;
        uint64_t rate;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rate is bytes over seconds cut down to a whole number; zero time gives the largest value
    // unless no bytes moved, a negative or NaN time gives zero, and overflow stops at the largest
    // value.
    const Case cases[] = {
        {16 * kMiB, 2.0, 8 * kMiB},
        {3, 2.0, 1},  // cut, not rounded
        {16 * kMiB, 0.0, UINT64_MAX},
        {UINT64_MAX, 1e-9, UINT64_MAX},
        {0, 1.0, 0},
        {0, 0.0, 0},
        {16 * kMiB, -1.0, 0},  // a clock that went back
        {16 * kMiB, nan, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes in {} s", c.bytes, c.seconds));
        EXPECT_EQ(bytes_per_second(c.bytes, c.seconds), c.rate);
    }
    // files_per_second keeps the same guards in double, with the largest double for zero time.
    EXPECT_DOUBLE_EQ(files_per_second(1000, 0.5), 2000.0);
    EXPECT_EQ(files_per_second(1000, 0.0), std::numeric_limits<double>::max());
    EXPECT_EQ(files_per_second(1000, -2.0), 0.0);
    EXPECT_EQ(files_per_second(1000, nan), 0.0);
}

TEST(BenchFigures, PatternAndFolderName) {
    std::vector<std::byte> buffer(600);
    fill_bench_pattern(buffer);
    // Byte i is 31 times i mod 251, so the pattern repeats every 251 bytes: bytes 0 and 251 are
    // both 0.
    for (size_t i : {0u, 1u, 8u, 9u, 250u, 251u, 252u, 599u})
        EXPECT_EQ(static_cast<unsigned>(buffer[i]), (31 * i) % 251) << i;
    EXPECT_EQ(static_cast<unsigned>(buffer[9]), 28u);  // 279 mod 251
    EXPECT_EQ(bench_folder_name(4242, 0), ".memvane-bench-4242-0");
    EXPECT_EQ(bench_folder_name(7, 99), ".memvane-bench-7-99");
}

// Measurements in a scratch folder: what they leave behind and how they
// fail, never how fast they were.
class BenchMeasure : public ::testing::Test {
protected:
    savedfile::testing::Scratch scratch;

    // Sorted, so the checks do not depend on the order the directory lists its names in.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
            out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The folder name measure_folder would use in this process for the given counter.
    std::string own_name(unsigned counter) const { return bench_folder_name(::getpid(), counter); }
};

TEST_F(BenchMeasure, MeasuresAndLeavesNothing) {
    ::mkdir((scratch / "kept").c_str(), 0700);
    // The folder kept there beforehand shows that only the bench folder is removed.
    auto measured = measure_folder(scratch.path(), 8 * kMiB);
    ASSERT_TRUE(measured) << measured.error().message;
    EXPECT_GT(measured->write_speed, 0u);
    EXPECT_GT(measured->read_speed, 0u);
    EXPECT_GT(measured->small_files, 0.0);
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
}

TEST_F(BenchMeasure, ALeftoverFolderMovesTheCounterOn) {
    ::mkdir((scratch / own_name(0)).c_str(), 0700);
    savedfile::testing::write_bytes(scratch / own_name(0) + "/old", "left over");
    ::mkdir((scratch / own_name(1)).c_str(), 0755);
    // Counters 0 and 1 are taken, the second with another mode, so the run must use a later name
    // and remove it afterwards.
    auto measured = measure_folder(scratch.path(), 4 * kMiB);
    ASSERT_TRUE(measured) << measured.error().message;
    // The leftovers are another run's: untouched, and nothing else stays.
    EXPECT_EQ(names(), (std::vector<std::string>{own_name(0), own_name(1)}));
    EXPECT_EQ(savedfile::testing::read_bytes(scratch / own_name(0) + "/old"), "left over");
}

TEST_F(BenchMeasure, GivesUpAfterAHundredNames) {
    // Every counter from 0 to 99 is taken, so no name is left to try.
    for (unsigned n = 0; n < 100; ++n) ::mkdir((scratch / own_name(n)).c_str(), 0700);
    auto measured = measure_folder(scratch.path(), 4 * kMiB);
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error().message, scratch.path() + ": no new folder could be made for the test");
    EXPECT_EQ(names().size(), 100u);
}

TEST_F(BenchMeasure, FolderThatCannotBeUsed) {
    auto missing = measure_folder(scratch / "missing", 4 * kMiB);
    ASSERT_FALSE(missing);
    // Each message is the path followed by the system's error text and number.
    EXPECT_EQ(missing.error().message, scratch / "missing" + ": No such file or directory (os error 2)");

    savedfile::testing::write_bytes(scratch / "file", "x");
    auto file = measure_folder(scratch / "file", 4 * kMiB);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, scratch / "file" + ": Not a directory (os error 20)");

    if (::geteuid() != 0) {  // root writes anywhere
        ::mkdir((scratch / "closed").c_str(), 0500);
        auto closed = measure_folder(scratch / "closed", 4 * kMiB);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().message, scratch / "closed" + ": Permission denied (os error 13)");
    }
}

// A write that fails half way (here at the file size limit) ends the
// measurement with the file's path, and the test folder still goes.
TEST_F(BenchMeasure, AFailedWriteLeavesNothing) {
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // SIGXFSZ is ignored so that crossing the limit fails the write with EFBIG instead of ending
    // the process.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 6 * kMiB;
    // A 6 MiB file size limit against the 12 MiB test size makes the write of large.bin fail part
    // way.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto measured = measure_folder(scratch.path(), 12 * kMiB);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error().message,
              fmt::format("{}/{}/large.bin: File too large (os error 27)", scratch.path(), own_name(0)));
    // The bench folder with counter 0 is removed even after the failed write.
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace diskspeed
