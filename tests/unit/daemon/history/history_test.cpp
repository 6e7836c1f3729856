/*
 * Tests the daemon's usage history. Sampling fills a table of owner-and-name entries plus
 * per-minute usage, and keeps one day of minutes in time order. Other steps trim unused table
 * entries, write and read the JSON file, and answer a user's history request with samples and
 * per-disk summaries. Each minute stores used bytes by table position, so the table and the
 * minutes change together. The last fixture drives sample_usage, save_usage_history and
 * load_usage_history on a Daemon whose history file lies in a scratch folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <limits>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>

#include "daemon/history/history.h"
#include "daemon/state.h"

namespace volimod {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kGiB = 1073741824;
// kStep is 256 MiB (2^28 bytes), the unit that enough_for rounds up to.
constexpr uint64_t kStep = 268435456;

// Defaults to 8 GiB total and 6 GiB available.
protocol::Memory memory(uint64_t total = 8 * kGiB, uint64_t available = 6 * kGiB) {
    protocol::Memory m;
    m.total = total;
    m.available = available;
    return m;
}

std::vector<uint64_t> times_of(const UsageHistory& history) {
    std::vector<uint64_t> times;
    for (const Minute& minute : history.minutes) times.push_back(minute.time);
    return times;
}

std::vector<std::string> names_of(const protocol::answer::History& answer) {
    std::vector<std::string> names;
    for (const auto& disk : answer.disks) names.push_back(disk.name);
    return names;
}

// A table position is given when an owner-and-name pair is first seen, so owners 1000 and 1001
// both named Work are separate entries. Later samples refer back by position, and a new name takes
// the next free one.
TEST(HistorySampling, DisksJoinTheTableByOwnerAndNameAndAllCountInRamDisks) {
    UsageHistory history;
    add_sample(history, 1000, memory(), {{1000, "Work", 10}, {1001, "Work", 20}, {1000, "Build", 30}});
    add_sample(history, 1060, memory(), {{1000, "Build", 5}, {1000, "Work", 7}, {1000, "New", 1}});
    EXPECT_EQ(history.disks, (std::vector<HistoryDisk>{{1000, "Work"}, {1001, "Work"}, {1000, "Build"}, {1000, "New"}}));
    ASSERT_EQ(history.minutes.size(), 2u);
    EXPECT_EQ(history.minutes[0].used, (std::vector<DiskUse>{{0, 10}, {1, 20}, {2, 30}}));
    // ram_disks sums every disk sampled in the minute: 10 + 20 + 30 = 60, then 5 + 7 + 1 = 13.
    EXPECT_EQ(history.minutes[0].ram_disks, 60u);
    EXPECT_EQ(history.minutes[0].physical, 8 * kGiB);
    EXPECT_EQ(history.minutes[0].available, 6 * kGiB);
    EXPECT_EQ(history.minutes[1].used, (std::vector<DiskUse>{{2, 5}, {0, 7}, {3, 1}}));
    EXPECT_EQ(history.minutes[1].ram_disks, 13u);

    // The sum saturates rather than wrapping.
    add_sample(history, 1120, memory(), {{1000, "Work", kMaxU64}, {1000, "Build", 2}});
    EXPECT_EQ(history.minutes[2].ram_disks, kMaxU64);
}

TEST(HistorySampling, AnOwnerKeepsAtMost256NamesWhileRamDisksCountsEveryDisk) {
    UsageHistory history;
    std::vector<SampledDisk> disks;
    // Owner 1000 has 300 names, and only D0 to D255 fit its 256 places. Other, owned by 1001,
    // takes position 256, making 257 entries, yet ram_disks still adds all 301 bytes.
    for (int i = 0; i < 300; ++i) disks.push_back({1000, fmt::format("D{}", i), 1});
    disks.push_back({1001, "Other", 1});
    add_sample(history, 5000, memory(), disks);
    ASSERT_EQ(history.disks.size(), 257u);
    EXPECT_EQ(history.disks[255], (HistoryDisk{1000, "D255"}));
    EXPECT_EQ(history.disks[256], (HistoryDisk{1001, "Other"}));
    EXPECT_EQ(history.minutes[0].used.size(), 257u);
    EXPECT_EQ(history.minutes[0].ram_disks, 301u);

    // A name already in the table goes on being recorded; new ones still not.
    add_sample(history, 5060, memory(), {{1000, "D3", 9}, {1000, "D299", 9}, {1001, "Another", 9}});
    // D3 keeps position 3, and D299 stays out because owner 1000 is full. Another is new for owner
    // 1001, so it gets position 257, and ram_disks still counts all three, making 27.
    EXPECT_EQ(history.minutes[1].used, (std::vector<DiskUse>{{3, 9}, {257, 9}}));
    EXPECT_EQ(history.minutes[1].ram_disks, 27u);
}

// A new minute goes after every minute with a time at or before its own. Minutes more than 86400
// seconds before the new one are dropped: from 186401, the minute at 100000 is 86401 older and
// goes, while 100001 stays. Clock times under a day drop nothing.
TEST(HistorySampling, MinutesStayInTimeOrderAndADayIsKept) {
    struct Case {
        std::string what;
        std::vector<uint64_t> taken;
        std::vector<uint64_t> kept;
    };
    const Case cases[] = {
        {"in order", {100, 160, 220}, {100, 160, 220}},
        {"clock set back lands at its place", {100000, 100060, 99990}, {99990, 100000, 100060}},
        {"same time goes after", {500, 400, 500}, {400, 500, 500}},
        {"exactly a day before is kept", {100000, 186400}, {100000, 186400}},
        {"more than a day before is dropped", {100000, 100001, 186401}, {100001, 186401}},
        {"minutes later than the new one are kept", {300000, 200000}, {200000, 300000}},
        {"future ones go once a day older than the newest", {300000, 200000, 386401}, {386401}},
        {"early clock", {5, 0, 3}, {0, 3, 5}},
    };
    for (const Case& c : cases) {
        UsageHistory history;
        for (uint64_t time : c.taken) add_sample(history, time, memory(), {});
        EXPECT_EQ(times_of(history), c.kept) << c.what;
    }
}

TEST(HistorySaving, UnreferencedDisksAreDroppedAndTheRestRenumbered) {
    UsageHistory history;
    add_sample(history, 1000, memory(), {{1, "Gone"}, {1, "A", 5}, {2, "B", 6}});
    add_sample(history, 1060, memory(), {{2, "Also gone"}, {1, "A", 7}});
    // The table holds Gone, A, B, Also gone and C at positions 0 to 4. The cutoff of 90000 − 86400
    // = 3600 drops the first two minutes.
    add_sample(history, 90000, memory(), {{2, "B", 8}, {3, "C", 9}});
    // The first two minutes are now more than a day old.
    ASSERT_EQ(times_of(history), (std::vector<uint64_t>{90000}));
    // Only B and C are still used, so they become 0 and 1, and the kept minute's positions change
    // to match.
    drop_unreferenced_disks(history);
    EXPECT_EQ(history.disks, (std::vector<HistoryDisk>{{2, "B"}, {3, "C"}}));
    EXPECT_EQ(history.minutes[0].used, (std::vector<DiskUse>{{0, 8}, {1, 9}}));

    // Nothing left refers to anything: the table empties.
    UsageHistory empty;
    empty.disks = {{1, "X"}};
    drop_unreferenced_disks(empty);
    EXPECT_TRUE(empty.disks.empty());
}

// Keys come in a fixed order with no whitespace, names are JSON-escaped, and used is a list of
// [position, bytes] pairs. samples_since_saving is not stored and reads back as 0.
TEST(HistoryFile, SmallHistoryByteForByteAndReadBack) {
    UsageHistory history;
    add_sample(history, 1718000000, memory(8 * kGiB, 5 * kGiB), {{61001, "Work", 4096}, {0, "Shared \"x\"", 0}});
    add_sample(history, 1718000060, memory(8 * kGiB, 4 * kGiB), {});
    const std::string text =
        "{\"disks\":[{\"owner\":61001,\"name\":\"Work\"},{\"owner\":0,\"name\":\"Shared \\\"x\\\"\"}],"
        "\"minutes\":[{\"time\":1718000000,\"physical\":8589934592,\"available\":5368709120,\"ramDisks\":4096,"
        "\"used\":[[0,4096],[1,0]]},"
        "{\"time\":1718000060,\"physical\":8589934592,\"available\":4294967296,\"ramDisks\":0,\"used\":[]}]}";
    EXPECT_EQ(history_text(history), text);
    EXPECT_EQ(history_text(UsageHistory{}), "{\"disks\":[],\"minutes\":[]}");

    auto read = parse_history(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->disks, history.disks);
    EXPECT_EQ(read->minutes, history.minutes);
    EXPECT_EQ(read->samples_since_saving, 0u);
}

TEST(HistoryFile, ReadingIgnoresUnknownKeysAndPutsMinutesInOrder) {
    // Unknown keys at every level are skipped, key order does not matter, and minutes are sorted
    // by time after reading.
    auto read = parse_history(
        "{\"extra\":1,\"minutes\":[{\"time\":9,\"physical\":1,\"available\":1,\"ramDisks\":0,\"used\":[],\"x\":[]},"
        "{\"time\":3,\"physical\":1,\"available\":1,\"ramDisks\":0,\"used\":[[0,1]]}],"
        "\"disks\":[{\"name\":\"A\",\"owner\":7,\"y\":true}]}");
    ASSERT_TRUE(read);
    EXPECT_EQ(times_of(*read), (std::vector<uint64_t>{3, 9}));
    EXPECT_EQ(read->disks, (std::vector<HistoryDisk>{{7, "A"}}));
}

// Each text lacks a key, has a wrong type, has an owner outside 0 to 2^32 − 1, has a pair of the
// wrong length or sign, or is cut off. Any one of these refuses the whole file.
TEST(HistoryFile, DamagedTextsAreRefused) {
    const char* damaged[] = {
        "",
        "not json",
        "[]",
        "{\"disks\":[]}",
        "{\"minutes\":[]}",
        "{\"disks\":{},\"minutes\":[]}",
        "{\"disks\":[{\"owner\":-1,\"name\":\"A\"}],\"minutes\":[]}",
        "{\"disks\":[{\"owner\":4294967296,\"name\":\"A\"}],\"minutes\":[]}",
        "{\"disks\":[{\"owner\":1,\"name\":2}],\"minutes\":[]}",
        "{\"disks\":[{\"name\":\"A\"}],\"minutes\":[]}",
        // A position outside the table.
        "{\"disks\":[],\"minutes\":[{\"time\":1,\"physical\":1,\"available\":1,\"ramDisks\":0,\"used\":[[0,1]]}]}",
        "{\"disks\":[],\"minutes\":[{\"time\":1,\"physical\":1,\"available\":1,\"ramDisks\":0}]}",
        "{\"disks\":[],\"minutes\":[{\"time\":1.5,\"physical\":1,\"available\":1,\"ramDisks\":0,\"used\":[]}]}",
        "{\"disks\":[{\"owner\":1,\"name\":\"A\"}],\"minutes\":[{\"time\":1,\"physical\":1,\"available\":1,"
        "\"ramDisks\":0,\"used\":[[0,1,2]]}]}",
        "{\"disks\":[{\"owner\":1,\"name\":\"A\"}],\"minutes\":[{\"time\":1,\"physical\":1,\"available\":1,"
        "\"ramDisks\":0,\"used\":[[0,-1]]}]}",
        "{\"disks\":[],\"minutes\":[]",
    };
    for (const char* text : damaged) EXPECT_FALSE(parse_history(text)) << text;
}

// The answer is peak plus a fifth, plus one byte, rounded up to whole steps. It is at least one
// step, and it becomes the largest uint64 when the result would pass 2^64. For example, 5 steps
// plus a fifth is exactly 6 steps, and the extra byte needs a seventh.
TEST(HistoryAnswer, TheSizeThatWouldDo) {
    struct Case {
        uint64_t peak, enough;
    };
    const Case cases[] = {
        {0, kStep},
        {1, kStep},
        {kStep - 1, 2 * kStep},  // a fifth more no longer fits one step
        {213909504, kStep},     // 204 MiB: 1.2 × = 244.8 MiB, + 1 still one step
        {kGiB, 5 * kStep},       // 1.2 GiB + 1 byte rounds up to 1280 MiB
        {5 * kStep, 7 * kStep},
        {kMaxU64, kMaxU64},
        {16000000000000000000ull, kMaxU64},  // a fifth more passes 2^64
        {15372286728000000000ull, kMaxU64},  // the step rounded up to would
        {10000000000000000000ull, 12000000000122683392ull},
    };
    for (const Case& c : cases) EXPECT_EQ(enough_for(c.peak), c.enough) << c.peak;
}

// Samples run from now − hours × 3600 to now, and both ends count. The start stays at 0 when the
// hours reach back further, so 100 hours (360000 seconds) takes in everything up to 17200.
TEST(HistoryAnswer, SpanIsTheLastHoursUpToNow) {
    UsageHistory history;
    for (uint64_t time : {10000, 13000, 13600, 16600, 17200, 17300}) add_sample(history, time, memory(), {});
    struct Case {
        uint64_t now;
        uint32_t hours;
        std::vector<uint64_t> times;
    };
    const Case cases[] = {
        {17200, 1, {13600, 16600, 17200}},           // both ends count
        {17200, 0, {17200}},                         // the current second only
        {17201, 0, {}},
        {17200, 100, {10000, 13000, 13600, 16600, 17200}},  // before 1970 would be 0
        {17200, 4294967295u, {10000, 13000, 13600, 16600, 17200}},
        {9999, 24, {}},
    };
    for (const Case& c : cases) {
        // No disks were sampled, so every sample has empty disk lists, zero reads and writes, and
        // the memory figures as sampled.
        auto answer = history_answer(history, 1000, c.now, c.hours);
        std::vector<uint64_t> times;
        for (const auto& sample : answer.samples) {
            times.push_back(sample.time);
            EXPECT_EQ(sample.physical, 8 * kGiB);
            EXPECT_EQ(sample.available, 6 * kGiB);
            EXPECT_EQ(sample.read, 0u);
            EXPECT_EQ(sample.written, 0u);
            EXPECT_TRUE(sample.disk_use.empty());
            EXPECT_TRUE(sample.disk_activity.empty());
        }
        EXPECT_EQ(times, c.times) << c.now << " " << c.hours;
        EXPECT_TRUE(answer.disks.empty());
    }
}

TEST(HistoryAnswer, SummariesAreTheCallersDisksInTheSpan) {
    UsageHistory history;
    add_sample(history, 1000, memory(), {{1000, "Work", 3 * kGiB}, {1001, "Theirs", 1}});
    add_sample(history, 5000, memory(), {{1000, "Work", kGiB}, {1000, "Empty", 0}, {1001, "Theirs", 2}});
    add_sample(history, 5060, memory(), {{1000, "Work", kGiB / 2}, {1000, "Build", 5}, {0, "Root's", 9}});

    // From 5060, one hour back is 1460, so only the minutes at 5000 and 5060 count. Each summary
    // holds the name, the peak and enough_for(peak), and Work's peak is the larger of kGiB and
    // kGiB / 2.
    auto last_hour = history_answer(history, 1000, 5060, 1);
    ASSERT_EQ(last_hour.samples.size(), 2u);
    // ram_disks stays the whole machine's sum, other users' disks included: kGiB + 0 + 2.
    EXPECT_EQ(last_hour.samples[0].ram_disks, kGiB + 2);
    EXPECT_EQ(last_hour.disks, (std::vector<protocol::DiskSummary>{
                                   {"Build", 5, kStep, std::nullopt},
                                   {"Empty", 0, kStep, std::nullopt},
                                   {"Work", kGiB, 5 * kStep, std::nullopt},
                               }));

    // The minute at 1000 falls within the day, so Work's peak becomes 3 GiB.
    auto all_day = history_answer(history, 1000, 5060, 24);
    EXPECT_EQ(all_day.disks[2], (protocol::DiskSummary{"Work", 3 * kGiB, enough_for(3 * kGiB), std::nullopt}));
    // Other users' disks are not theirs to see, root's own included.
    EXPECT_EQ(names_of(history_answer(history, 1001, 5060, 24)), (std::vector<std::string>{"Theirs"}));
    EXPECT_EQ(names_of(history_answer(history, 0, 5060, 24)), (std::vector<std::string>{"Root's"}));
    EXPECT_TRUE(history_answer(history, 1002, 5060, 24).disks.empty());
}

TEST(HistoryAnswer, AtMost64SummariesTheLargestSortedByName) {
    UsageHistory history;
    std::vector<SampledDisk> disks;
    // 70 disks; "d00".."d69" held 0..69 bytes, so the six smallest go.
    for (int i = 69; i >= 0; --i) disks.push_back({1000, fmt::format("d{:02}", i), static_cast<uint64_t>(i)});
    // Names compare byte by byte: upper case before lower, and UTF-8 last.
    disks.push_back({1001, "b", 1});
    disks.push_back({1001, "B", 1});
    disks.push_back({1001, "\xc3\xa9", 1});
    disks.push_back({1001, "a", 1});
    add_sample(history, 100, memory(), disks);

    // Of owner 1000's 70 disks, the 64 with peaks 6 to 69 are kept, then sorted by name rather
    // than by size.
    auto answer = history_answer(history, 1000, 100, 1);
    ASSERT_EQ(answer.disks.size(), 64u);
    EXPECT_EQ(answer.disks.front().name, "d06");
    EXPECT_EQ(answer.disks.back().name, "d69");
    EXPECT_TRUE(std::ranges::is_sorted(names_of(answer)));
    EXPECT_EQ(names_of(history_answer(history, 1001, 100, 1)),
              (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// The daemon's own steps over a history file in a scratch folder.
class HistoryOfTheDaemon : public ::testing::Test {
protected:
    // Each test gets its own folder under /tmp, removed in TearDown, and a fresh Daemon whose
    // history file lies in that folder.
    void SetUp() override {
        char pattern[] = "/tmp/volimo-history-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/usage-history.json";
        state = std::make_unique<Daemon>();
        state->history_file = StateFile(path);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string file_text() const {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // The stream's state tells whether the file opened. A missing file gives "(none)".
        return in ? text.str() : "(none)";
    }
    void write(const std::string& text) const { std::ofstream(path) << text; }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
        std::ranges::sort(names);
        return names;
    }

    std::string folder, path;
    std::unique_ptr<Daemon> state;
};

// sample_usage counts samples and saves only on the tenth, then restarts the count. The file is
// written with mode 0600, and a physical value above 0 shows the sample read the machine's real
// memory.
TEST_F(HistoryOfTheDaemon, EveryTenthSampleSavesTheFile) {
    for (int i = 0; i < 9; ++i) sample_usage(*state);
    EXPECT_EQ(file_text(), "(none)");
    EXPECT_EQ(state->history.samples_since_saving, 9u);
    sample_usage(*state);
    EXPECT_EQ(state->history.samples_since_saving, 0u);
    auto read = parse_history(file_text());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->minutes.size(), 10u);
    EXPECT_EQ(read->minutes, state->history.minutes);
    EXPECT_GT(read->minutes[0].physical, 0u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HistoryOfTheDaemon, AFailedSaveKeepsTheHistoryAndCountsAgain) {
    // A file where the folder should be: no one, root included, writes below it.
    std::ofstream(folder + "/not-a-folder") << "x";
    // Error 20 is ENOTDIR: the path's parent is a file.
    state->history_file = StateFile(folder + "/not-a-folder/usage-history.json");
    // A disk seen long ago, whose minute the next sample drops.
    add_sample(state->history, 1000, memory(), {{1, "Gone", 0}});
    // With nine samples already counted, the next one tries to save.
    state->history.samples_since_saving = 9;
    ::testing::internal::CaptureStderr();
    sample_usage(*state);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("the usage history cannot be saved: ")) << log;
    EXPECT_TRUE(log.ends_with("(os error 20)\n")) << log;
    // The count restarts even though the save failed, so the next try comes ten samples later,
    // while the history stays in memory.
    EXPECT_EQ(state->history.samples_since_saving, 0u);
    ASSERT_EQ(state->history.minutes.size(), 1u);
    // The new minute uses the current clock, so the minute at 1000 is more than a day old and is
    // dropped, taking the Gone entry with it.
    EXPECT_GT(state->history.minutes[0].time, 1000u);
    EXPECT_TRUE(state->history.disks.empty());

    // The next save that can write stores what was kept in memory.
    state->history_file = StateFile(path);
    save_usage_history(*state);
    auto read = parse_history(file_text());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->minutes, state->history.minutes);
}

TEST_F(HistoryOfTheDaemon, LoadingReadsAGoodFileAndSetsADamagedOneAside) {
    const std::string good = "{\"disks\":[{\"owner\":5,\"name\":\"A\"}],\"minutes\":[{\"time\":7,\"physical\":1,"
                             "\"available\":1,\"ramDisks\":3,\"used\":[[0,3]]}]}";
    // A leading UTF-8 byte order mark is skipped on reading, so the loaded history prints back as
    // the text without it.
    write("\xEF\xBB\xBF" + good);
    load_usage_history(*state);
    EXPECT_EQ(history_text(state->history), good);

    // A damaged file: empty, and the next save writes a fresh one even
    // though nothing changed since.
    auto fresh = std::make_unique<Daemon>();
    fresh->history_file = StateFile(path);
    write("{\"disks\":[");
    // An unreadable file is renamed aside to a name ending in ".unreadable", and the history
    // starts empty.
    load_usage_history(*fresh);
    EXPECT_TRUE(fresh->history.minutes.empty());
    EXPECT_TRUE(fresh->history.disks.empty());
    ASSERT_EQ(files().size(), 1u);
    EXPECT_TRUE(files()[0].starts_with("usage-history.json.") && files()[0].ends_with(".unreadable")) << files()[0];
    // The save writes a file even though no sample was taken since loading.
    save_usage_history(*fresh);
    EXPECT_EQ(file_text(), "{\"disks\":[],\"minutes\":[]}");

    // A missing file is an empty history too.
    std::filesystem::remove(path);
    auto none = std::make_unique<Daemon>();
    none->history_file = StateFile(path);
    // A missing file loads as empty and nothing is renamed, so only the file set aside earlier
    // remains in the folder.
    load_usage_history(*none);
    EXPECT_TRUE(none->history.minutes.empty());
    EXPECT_EQ(files().size(), 1u);
}

}  // namespace
}  // namespace volimod
