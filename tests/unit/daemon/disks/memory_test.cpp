/*
 * Tests the parsing of meminfo-style text into total, available and kernel byte counts, and a live
 * read of this machine's figures. The parsing cases form a parameter table, and each case names
 * itself, so a failure shows under that name. The table covers absent, malformed, duplicated and
 * overflowing values, along with the kB-to-bytes scaling and its saturation.
 */
#include "daemon/disks/memory.h"

#include <gtest/gtest.h>

namespace {

// One parameter: the case name used as the test suffix, the input text, and the expected total,
// available and kernel bytes.
struct MeminfoCase {
    const char* name;
    std::string text;
    protocol::Memory memory;
};

class Meminfo : public testing::TestWithParam<MeminfoCase> {};

// Compares the whole Memory value at once, so all three fields must match.
TEST_P(Meminfo, GivesBytes) { EXPECT_EQ(volimod::parse_meminfo(GetParam().text), GetParam().memory); }

// The kernel figure sums KernelStack, PageTables, SecPageTables, SUnreclaim and Percpu: 10000 +
// 20000 + 0 + 300000 + 5000 = 335000 kB, times 1024 for bytes, while MemFree plays no part. A
// missing or unparsable key counts 0. A kB value whose bytes pass 64 bits stops at UINT64_MAX. In
// the last case, each 2^54 - 1 kB value fits in bytes, but their sum saturates.
INSTANTIATE_TEST_SUITE_P(
    Texts, Meminfo,
    testing::Values(
        MeminfoCase{"kernel_file",
                    "MemTotal:       16384000 kB\n"
                    "MemFree:         1000000 kB\n"
                    "MemAvailable:    8192000 kB\n"
                    "KernelStack:       10000 kB\n"
                    "PageTables:        20000 kB\n"
                    "SecPageTables:         0 kB\n"
                    "SUnreclaim:       300000 kB\n"
                    "Percpu:             5000 kB\n",
                    {16384000ull * 1024, 8192000ull * 1024, 335000ull * 1024}},
        MeminfoCase{"missing_keys_count_0", "MemTotal: 100 kB\nKernelStack: 1 kB\n", {102400, 0, 1024}},
        MeminfoCase{"empty", "", {0, 0, 0}},
        MeminfoCase{"garbage_values_count_0",
                    "MemTotal: lots kB\nMemAvailable: 12x kB\nSUnreclaim: -5 kB\nPercpu: 2 kB",
                    {0, 0, 2048}},
        MeminfoCase{"no_value", "MemTotal:\nMemAvailable:   \n", {0, 0, 0}},
        MeminfoCase{"key_must_match_whole", "MemTotalx: 5 kB\n MemTotal: 6 kB\nMemTotal: 7 kB\n", {7168, 0, 0}},
        MeminfoCase{"first_line_of_a_key_counts", "MemTotal: 1 kB\nMemTotal: 2 kB\n", {1024, 0, 0}},
        MeminfoCase{"tabs_and_no_unit", "MemTotal:\t\t3\n", {3072, 0, 0}},
        MeminfoCase{"number_past_64_bits_counts_0", "MemTotal: 18446744073709551616 kB\n", {0, 0, 0}},
        MeminfoCase{"bytes_past_64_bits_saturate", "MemTotal: 18446744073709551615 kB\n",
                    {UINT64_MAX, 0, 0}},
        MeminfoCase{"kernel_sum_saturates",
                    "SUnreclaim: 18014398509481983 kB\nKernelStack: 18014398509481983 kB\nPercpu: 1 kB\n",
                    {0, 0, UINT64_MAX}}),
    [](const auto& info) { return std::string(info.param.name); });

// Depends on the host, so only bounds are checked: more than 1 MiB in total, available no more
// than total, and a nonzero kernel share.
TEST(Meminfo, ThisMachineHasMemory) {
    auto memory = volimod::read_memory();
    EXPECT_GT(memory.total, 1048576u);
    EXPECT_LE(memory.available, memory.total);
    EXPECT_GT(memory.kernel, 0u);
}

}  // namespace
