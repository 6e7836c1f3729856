/*
 * Checks the usage screens. change_text turns two readings and the elapsed seconds into a signed
 * rate, and top_screen pairs disks across two statuses. The space functions sort, place and list
 * folder entries, and the history functions summarise samples and per-disk peaks as text or JSON.
 */
#include "cli/commands/usage_screens.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

constexpr uint64_t kMiB = 1048576;

TEST(ChangeText, ShowsHowUseMovedOverTheElapsedTime) {
    struct Case {
        std::optional<uint64_t> before;
        uint64_t now;
        double seconds;
        const char* want;
    };
    // With no earlier reading the result is "-". An unchanged value gives an unsigned "0 B/s", but
    // a change too small to show keeps its sign: 1 byte over 2 s gives "+0 B/s". Losing 1024 bytes
    // in 0.5 s is −2 KB/s. A full uint64 swing still prints 16777216 TB/s in either direction.
    const Case cases[] = {
        {std::nullopt, 5 * kMiB, 1.0, "-"},
        {std::nullopt, 0, 1.0, "-"},
        {0, 0, 1.0, "0 B/s"},
        {7 * kMiB, 7 * kMiB, 0.5, "0 B/s"},
        {0, 3 * kMiB, 1.0, "+3 MB/s"},
        {0, 3 * kMiB, 2.0, "+1.5 MB/s"},
        {4 * kMiB, 1 * kMiB, 1.0, "-3 MB/s"},
        {1024, 0, 0.5, "-2 KB/s"},
        {0, 1, 2.0, "+0 B/s"},
        {0, UINT64_MAX, 1.0, "+16777216 TB/s"},
        {UINT64_MAX, 0, 1.0, "-16777216 TB/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(change_text(c.before, c.now, c.seconds), c.want)
            << (c.before ? std::to_string(*c.before) : "none") << " -> " << c.now;
}

protocol::Disk disk(uint64_t id, std::string name, uint64_t used, uint64_t size) {
    protocol::Disk d;
    d.id = id;
    d.name = std::move(name);
    d.used = used;
    d.size = size;
    return d;
}

TEST(TopScreen, MatchesDisksByIdNotByName) {
    protocol::Status before;
    before.disks = {disk(1, "Build", 2 * kMiB, 64 * kMiB), disk(2, "Old", 0, 32 * kMiB)};
    protocol::Status now;
    now.memory.total = 8192 * kMiB;
    now.memory.available = 4096 * kMiB;
    // "Old" was ejected and another disk took its name: it is new.
    now.disks = {disk(1, "Build", 6 * kMiB, 64 * kMiB), disk(3, "Old", 0, 32 * kMiB), disk(4, "Same", 0, 16 * kMiB)};
    // Same is in both statuses and unchanged, so it reads "0 B/s", not "-".
    before.disks.push_back(disk(4, "Same", 0, 16 * kMiB));
    // Build went from 2 to 6 MiB over 2 s, giving +2 MB/s, and 6 of 64 MiB is 9.375 %, shown as 9
    // %. The footer counts the disks in now and shows available of total memory.
    EXPECT_EQ(top_screen(before, now, 2.0),
              "DISK   USED         CHANGE   SIZE\n"
              "Build  6 MB 9 %     +2 MB/s  64 MB\n"
              "Old    0 bytes 0 %  -        32 MB\n"
              "Same   0 bytes 0 %  0 B/s    16 MB\n"
              "3 RAM disks \u00b7 4 GB of 8 GB memory available\n");
}

TEST(TopScreen, NoDisks) {
    protocol::Status status;
    status.memory = {1024 * kMiB, 512 * kMiB, 0};
    // With no disks, only the header row is left, each column padded to its header plus two
    // spaces.
    EXPECT_EQ(top_screen(status, status, 1.0),
              "DISK  USED  CHANGE  SIZE\n0 RAM disks \u00b7 512 MB of 1 GB memory available\n");
}

TEST(SortSpaceEntries, LargestFirstThenNameBytes) {
    std::vector<SpaceEntry> entries = {
        {"b", 4096, false}, {"a", 4096, true},    {"Zed", 0, false}, {"big", 1 << 20, true},
        {"\xc3\xa9t\xc3\xa9", 4096, false},        {"A", 4096, false}, {"z", 0, true},
        {"ab", 4096, false},
    };
    // Size descends first, so big leads and the zero-byte Zed and z come last. Ties compare names
    // byte by byte, so "A" < "a" < "ab" < "b".
    sort_space_entries(entries);
    std::vector<std::string> names;
    for (const SpaceEntry& entry : entries) names.push_back(entry.name);
    // Bytes above 0x7f sort after ASCII, whatever the sign of char.
    EXPECT_EQ(names, (std::vector<std::string>{"big", "A", "a", "ab", "b", "\xc3\xa9t\xc3\xa9", "Zed", "z"}));
}

TEST(SpaceFolder, LeadingSlashesAreRemoved) {
    struct Case {
        std::optional<std::string> folder;
        const char* relative;
        const char* shown;
    };
    // Leading slashes are dropped from the folder. An absent, empty or "/" folder leaves the mount
    // point alone.
    const Case cases[] = {
        {std::nullopt, "", "/run/media/me/Build"},
        {"sub", "sub", "/run/media/me/Build/sub"},
        {"/sub", "sub", "/run/media/me/Build/sub"},
        {"///sub/deep", "sub/deep", "/run/media/me/Build/sub/deep"},
        {"/", "", "/run/media/me/Build"},
        {"", "", "/run/media/me/Build"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(space_relative(c.folder), c.relative) << c.folder.value_or("none");
        EXPECT_EQ(space_folder_text("/run/media/me/Build", c.folder), c.shown) << c.folder.value_or("none");
    }
}

TEST(SpaceScreen, ShowsTheFirstCountAndHowManyMore) {
    const std::vector<SpaceEntry> entries = {{"cache", 3 * kMiB, true}, {"log.txt", 8192, false}, {"empty", 0, true}};
    // Folders gain a trailing slash, and "0 bytes" sets the size column's width. The count limits
    // the rows, with the rest summed up as "... and N more"; the JSON just takes the first count
    // entries.
    EXPECT_EQ(space_screen(entries, 20), "SIZE     NAME\n3 MB     cache/\n8 KB     log.txt\n0 bytes  empty/\n");
    EXPECT_EQ(space_screen(entries, 1), "SIZE  NAME\n3 MB  cache/\n... and 2 more\n");
    EXPECT_EQ(space_screen(entries, 0), "SIZE  NAME\n... and 3 more\n");
    EXPECT_EQ(space_screen({}, 20), "SIZE  NAME\n");
    EXPECT_EQ(space_json(entries, 2).dump(),
              R"([{"name":"cache","size":3145728,"isFolder":true},{"name":"log.txt","size":8192,"isFolder":false}])");
    EXPECT_EQ(space_json(entries, 0).dump(), "[]");
}

TEST(HistoryScreen, SummaryAndTable) {
    protocol::answer::History history;
    // An empty history gives a one-line notice and empty arrays.
    EXPECT_EQ(history_screen(history, 24), "No history yet: the daemon records a sample a minute.\n");
    EXPECT_EQ(history_json(history).dump(), R"({"samples":[],"disks":[]})");
    protocol::UsageSample first;
    first.time = 100;
    first.available = 3000 * kMiB;
    first.ram_disks = 10 * kMiB;
    protocol::UsageSample second = first;
    second.time = 160;
    second.available = 2048 * kMiB;
    second.ram_disks = 5 * kMiB;
    history.samples = {first, second};
    // The summary takes the highest ram_disks value (10 MiB) and the lowest available value (2048
    // MiB, shown as "2 GB") over the samples. The disk table appears only once history.disks is
    // non-empty.
    EXPECT_EQ(history_screen(history, 6),
              "Last 6 h, 2 samples: RAM disks held up to 10 MB; free memory as low as 2 GB\n");
    history.disks = {{"Build", 10 * kMiB, 16 * kMiB, std::nullopt}, {"Tmp", 0, 1 * kMiB, 5}};
    EXPECT_EQ(history_screen(history, 6),
              "Last 6 h, 2 samples: RAM disks held up to 10 MB; free memory as low as 2 GB\n"
              "\n"
              "DISK   PEAK USE  WOULD DO\n"
              "Build  10 MB     16 MB\n"
              "Tmp    0 bytes   1 MB\n");
    nlohmann::ordered_json json = history_json(history);
    ASSERT_EQ(json["samples"].size(), 2u);
    EXPECT_EQ(json["samples"][1]["time"], 160);
    EXPECT_EQ(json["disks"][0]["name"], "Build");
}

}  // namespace
}  // namespace cli
