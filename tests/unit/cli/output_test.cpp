/*
 * Checks the text the tool prints: byte sizes, rates and ages rounded for people, counts and
 * percentages, plain and coloured message lines, the colour rule, character-aligned tables, the
 * list and status screens in human and exact-byte form, JSON output, the help layout, and the
 * escaping of names before they reach a terminal. The helpers disk and status_with give every
 * screen test the same memory figures and the same caller, user 1000, so the expected columns and
 * footers follow from those numbers.
 */
#include "cli/output.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/colour.h"
#include "cli/help.h"
#include "cli/terminal_text.h"
#include "cli/text.h"

namespace cli {
namespace {

// Each unit is 1024 of the one below, and the unit is picked before rounding: 1048575 bytes is
// 1023.999 KB, which rounds to 1024 and stays in KB. The decimals shrink as the whole part grows,
// so 102348 bytes (99.949 KB) shows as 99.9 KB while 1034 bytes (1.0097 KB) shows as 1.01 KB.
TEST(FormatSize, EveryBoundary) {
    struct Case {
        uint64_t bytes;
        const char* want;
    };
    // TB is the largest unit, so 2^50 bytes is 1024 TB and UINT64_MAX, just under 2^64, is 2^64 /
    // 2^40 = 16777216 TB.
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 bytes"},
        {1000, "1000 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1536, "1.5 KB"},
        {1025, "1 KB"},            // 1.0009... cut to two decimals, zeros dropped
        {1034, "1.01 KB"},
        {10239, "10 KB"},          // 9.999 shown with two decimals rounds up
        {10240, "10 KB"},
        {10752, "10.5 KB"},
        {102400, "100 KB"},
        {102348, "99.9 KB"},
        {1048575, "1024 KB"},
        {1048576, "1 MB"},
        {10485760, "10 MB"},
        {104857600, "100 MB"},
        {157286400, "150 MB"},
        {1073741824, "1 GB"},
        {1610612736, "1.5 GB"},
        {1099511627776, "1 TB"},
        {1649267441664, "1.5 TB"},
        {1125899906842624, "1024 TB"},
        {UINT64_MAX, "16777216 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.want) << c.bytes;
}

// A rate is bytes over seconds, cut down to whole bytes, so 1 byte in 2 s is 0. A duration of
// zero, below zero or under a millisecond counts as 0.001 s: 1048576 bytes then gives 1048576000
// B/s, which is 1000 MB/s. With UINT64_MAX bytes the result stops at the largest size, 16777216
// TB/s, and does not wrap.
TEST(FormatRate, ZeroAndShortTimes) {
    EXPECT_EQ(format_rate(0, 5), "0 B/s");
    EXPECT_EQ(format_rate(0, 0), "0 B/s");
    EXPECT_EQ(format_rate(1, 2), "0 B/s");  // half a byte a second is cut to none
    EXPECT_EQ(format_rate(1048576, 1), "1 MB/s");
    EXPECT_EQ(format_rate(1048576, 0), "1000 MB/s");  // taken as a millisecond
    EXPECT_EQ(format_rate(1048576, 0.0001), "1000 MB/s");
    EXPECT_EQ(format_rate(1048576, -3), "1000 MB/s");
    EXPECT_EQ(format_rate(500, 1), "500 bytes/s");
    EXPECT_EQ(format_rate(3 << 20, 2), "1.5 MB/s");
    EXPECT_EQ(format_rate(UINT64_MAX, 0), "16777216 TB/s");
}

// Ages under 60 s are just now, then whole minutes, whole hours up to 47, and days from 172800 s
// (48 hours) on, each cut down: 259199 s is still 2 days. A time after now counts as just now, not
// as a negative age.
TEST(FormatAgo, EveryBoundary) {
    const uint64_t now = 1'800'000'000;
    struct Case {
        uint64_t age;
        const char* want;
    };
    const Case cases[] = {
        {0, "just now"},       {59, "just now"},     {60, "1 min ago"},   {119, "1 min ago"},
        {3599, "59 min ago"},  {3600, "1 h ago"},    {7199, "1 h ago"},   {172799, "47 h ago"},
        {172800, "2 days ago"}, {259199, "2 days ago"}, {259200, "3 days ago"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_ago(now - c.age, now), c.want) << c.age;
    EXPECT_EQ(format_ago(now + 1000, now), "just now");
    EXPECT_EQ(format_ago(UINT64_MAX, 0), "just now");
    // The widest gap, from 0 to UINT64_MAX, still comes out as a whole number of days.
    EXPECT_EQ(format_ago(0, UINT64_MAX), fmt::format("{} days ago", UINT64_MAX / 86400));
}

// count_of adds the s to the end of the whole phrase, so RAM disk becomes RAM disks. In used_of
// the size is rounded but the percentage is cut: 2147483647 of 2147483648 is 99.99 %, shown as 99
// beside 2 GB; a size of zero shows 0 %.
TEST(Counts, NounsAndPercentages) {
    EXPECT_EQ(count_of(0, "disk"), "0 disks");
    EXPECT_EQ(count_of(1, "disk"), "1 disk");
    EXPECT_EQ(count_of(2, "RAM disk"), "2 RAM disks");
    EXPECT_EQ(used_of(0, 0), "0 bytes 0 %");
    EXPECT_EQ(used_of(1073741824, 2147483648), "1 GB 50 %");
    EXPECT_EQ(used_of(2147483647, 2147483648), "2 GB 99 %");
    EXPECT_EQ(used_of(UINT64_MAX, UINT64_MAX), "16777216 TB 100 %");
    // The sum stops at UINT64_MAX instead of wrapping, as the list footer test below also expects.
    EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(saturating_add(2, 3), 5u);
}

// With colour off each line is plain text ending in a newline; with colour on, only the mark or
// the program prefix sits between a colour sequence and a reset, and the message stays plain.
TEST(Lines, ColourOnlyWhenAsked) {
    EXPECT_EQ(done_text("Erased A: it is empty now", false), "\u2714 Erased A: it is empty now\n");
    EXPECT_EQ(done_text("Ejected A", true), "\x1b[32m\u2714\x1b[0m Ejected A\n");
    EXPECT_EQ(warn_text("Build", "there is no RAM disk \"Build\"", false),
              "volimo: Build: there is no RAM disk \"Build\"\n");
    EXPECT_EQ(warn_text("A", "b", true), "\x1b[31mvolimo:\x1b[0m A: b\n");
    EXPECT_EQ(problem_text("x stays", false), "! x stays\n");
    EXPECT_EQ(problem_text("x stays", true), "\x1b[33m!\x1b[0m x stays\n");
    EXPECT_EQ(failure_text("it failed", false), "volimo: it failed\n");
    EXPECT_EQ(failure_text("it failed", true), "\x1b[31mvolimo:\x1b[0m it failed\n");
    EXPECT_EQ(paint(kDim, "Run", true), "\x1b[2mRun\x1b[0m");
}

// Any set NO_COLOR, even "0", turns colour off on both streams, but a set empty one does not. TERM
// turns colour off only when it is exactly "dumb", so an empty or "dumber" TERM leaves it on.
// Otherwise each stream follows its own terminal flag.
TEST(Colour, Rule) {
    struct Case {
        const char* no_color;
        const char* term;
        bool out, err;
        ColourState want;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, true, {true, true}},
        {"", "xterm", true, false, {true, false}},
        {nullptr, "xterm-256color", false, true, {false, true}},
        {"1", "xterm", true, true, {false, false}},
        {"0", nullptr, true, true, {false, false}},
        {nullptr, "dumb", true, true, {false, false}},
        {nullptr, "", true, true, {true, true}},
        {nullptr, "dumber", true, true, {true, true}},
    };
    for (const Case& c : cases) {
        ColourState got = decide_colour(c.no_color, c.term, c.out, c.err);
        EXPECT_EQ(got.out, c.want.out);
        EXPECT_EQ(got.err, c.want.err);
    }
}

// Widths count characters, not bytes: "Ünïcödé disk" has 12 characters, so with the two-space gap
// the first column is 14 wide. The last cell of a row is never padded, and a row may be shorter
// than the header.
TEST(Table, AlignsByCharacters) {
    std::string text = table_text({
        {"NAME", "SIZE", "MOUNT POINT"},
        {"Café", "1 GB", "/media/Café"},
        {"Ünïcödé disk", "100 MB", "/x"},
        {"a", "2 GB"},
    });
    EXPECT_EQ(text,
              "NAME          SIZE    MOUNT POINT\n"
              "Café          1 GB    /media/Café\n"
              "Ünïcödé disk  100 MB  /x\n"
              "a             2 GB\n");
}

// A column's width comes only from the rows that have it: "long cell" has 9 characters, so the
// first column is 11 wide, and the one-cell row gets no trailing spaces. No rows give empty text.
TEST(Table, WidthsOverRowsThatHaveTheColumn) {
    EXPECT_EQ(table_text({{"A", "B"}, {"long cell"}, {"x", "y"}}), "A          B\nlong cell\nx          y\n");
    EXPECT_EQ(table_text({}), "");
}

// Each byte that is not part of valid UTF-8 counts as one character. Unicode spaces are trimmed
// only as whole UTF-8 sequences, so a lone 0xa0 byte stays.
TEST(Text, CharactersAndSpace) {
    EXPECT_EQ(char_count("Café"), 4u);
    EXPECT_EQ(char_count("日本"), 2u);
    EXPECT_EQ(char_count("\xff\xfe"), 2u);
    EXPECT_EQ(trim_space(" \t a b \n"), "a b");
    EXPECT_EQ(trim_space("\u3000\u00a0x\u2003"), "x");
    EXPECT_EQ(trim_space("\xa0x"), "\xa0x");  // a lone byte is no space
    EXPECT_EQ(trim_space(""), "");
}

// The id varies with the size modulo 7, so disks of equal size share one; none of the screens
// compared below show it. Owner 1000 is status_with's caller, so by default a disk counts as the
// caller's own.
protocol::Disk disk(std::string name, uint64_t size, uint64_t used, uint32_t owner, std::string owner_name = "me") {
    protocol::Disk d;
    d.id = 40 + size % 7;
    d.name = name;
    d.mount_point = "/run/media/me/" + name;
    d.size = size;
    d.used = used;
    d.owner = owner;
    d.owner_name = owner_name;
    return d;
}

// 16 GB of memory with 12 GB available, seen by user 1000 named "me"; every footer and memory line
// below follows from these figures.
protocol::Status status_with(std::vector<protocol::Disk> disks) {
    protocol::Status status;
    status.daemon_version = "1.0.1";
    status.you = 1000;
    status.your_name = "me";
    status.memory = {.total = 16ull << 30, .available = 12ull << 30, .kernel = 1 << 20};
    status.disks = std::move(disks);
    status.own_folder = "/run/media/me";
    status.shared_folder = "/run/media/RAM disks";
    return status;
}

// When every disk is the caller's, the OWNER column is left out. ACCESS reads me unless set to
// all, STARTUP follows the disk's flag, and the footer sums used and size: 1 GB of 2 GB + 1 GB.
TEST(ListScreen, OwnDisksHaveNoOwnerColumn) {
    auto a = disk("Build", 2ull << 30, 1ull << 30, 1000);
    a.startup = true;
    auto b = disk("Café", 1ull << 30, 0, 1000);
    b.access = protocol::Access::all;
    EXPECT_EQ(list_screen(status_with({a, b})),
              "NAME   SIZE  USED         ACCESS  STARTUP  MOUNT POINT\n"
              "Build  2 GB  1 GB 50 %    me      yes      /run/media/me/Build\n"
              "Café   1 GB  0 bytes 0 %  all     no       /run/media/me/Café\n"
              "2 RAM disks \u00b7 1 GB of 3 GB used \u00b7 12 GB of 16 GB memory available\n");
}

// One disk of user 1001 adds the OWNER column to every row. 1536 bytes of 512 MB is 1.5 KB and 0
// %, and the sizes add to 1 GB + 512 MB = 1.5 GB.
TEST(ListScreen, OtherOwnersAddTheColumn) {
    auto a = disk("A", 1ull << 30, 0, 1000);
    auto b = disk("B", 512ull << 20, 1536, 1001, "vtest user");
    EXPECT_EQ(list_screen(status_with({a, b})),
              "NAME  SIZE    USED         ACCESS  STARTUP  OWNER       MOUNT POINT\n"
              "A     1 GB    0 bytes 0 %  me      no       me          /run/media/me/A\n"
              "B     512 MB  1.5 KB 0 %   me      no       vtest user  /run/media/me/B\n"
              "2 RAM disks \u00b7 1.5 KB of 1.5 GB used \u00b7 12 GB of 16 GB memory available\n");
}

// With no disks the header still prints. Two sizes of UINT64_MAX add up to UINT64_MAX, shown as
// 16777216 TB for both used and size.
TEST(ListScreen, NoDisksAndSaturatedSums) {
    EXPECT_EQ(list_screen(status_with({})), "NAME  SIZE  USED  ACCESS  STARTUP  MOUNT POINT\nNo RAM disks \u00b7 12 GB of 16 GB memory available\n");
    auto a = disk("A", UINT64_MAX, UINT64_MAX, 1000);
    auto b = disk("B", UINT64_MAX, 5, 1000);
    std::string screen = list_screen(status_with({a, b}));
    EXPECT_NE(screen.find("2 RAM disks \u00b7 16777216 TB of 16777216 TB used"), std::string::npos) << screen;
}

// For scripts: the same tables, every size the exact number of bytes.
TEST(ListScreen, ExactBytes) {
    // With the second argument true each size is a plain byte count without a unit, and the footer
    // adds exactly: 1073741824 + 1536 = 1073743360 used of 2147483648 + 536870912 = 2684354560.
    auto a = disk("Build", 2ull << 30, 1ull << 30, 1000);
    auto b = disk("B", 512ull << 20, 1536, 1001, "vtest user");
    EXPECT_EQ(list_screen(status_with({a, b}), true),
              "NAME   SIZE        USED             ACCESS  STARTUP  OWNER       MOUNT POINT\n"
              "Build  2147483648  1073741824 50 %  me      no       me          /run/media/me/Build\n"
              "B      536870912   1536 0 %         me      no       vtest user  /run/media/me/B\n"
              "2 RAM disks \u00b7 1073743360 of 2684354560 used \u00b7 12884901888 of 17179869184 memory available\n");
    EXPECT_EQ(list_screen(status_with({}), true),
              "NAME  SIZE  USED  ACCESS  STARTUP  MOUNT POINT\n"
              "No RAM disks \u00b7 12884901888 of 17179869184 memory available\n");
}

// Yours counts only disks owned by user 1000, so root's disk B is left out; at startup counts the
// entries of status.startup, one after the resize, though no disk has its startup flag set.
TEST(StatusScreen, LinesAndTheWarning) {
    auto a = disk("A", 2ull << 30, 1ull << 30, 1000);
    auto b = disk("B", 1ull << 30, 0, 0, "root");
    protocol::Status status = status_with({a, b});
    status.startup.resize(1);
    EXPECT_EQ(status_screen(status),
              "Memory:     12 GB available of 16 GB\n"
              "RAM disks:  2, 3 GB together, 1 GB of it used\n"
              "Yours:      1 disk, 1 at startup\n"
              "Daemon:     1.0.1\n");
    // Exactly three quarters is not more than three quarters.
    status.disks = {disk("A", 12ull << 30, 0, 1000)};
    // The warning compares the summed sizes with the total memory: 12 GB is exactly 75 % of 16 GB,
    // so it does not appear.
    EXPECT_EQ(status_screen(status).find("more than"), std::string::npos);
    // One byte over 12 GB plus a one-byte disk passes three quarters; the human form still rounds
    // the sum to 12 GB, the exact form shows 12884901890.
    status.disks = {disk("A", (12ull << 30) + 1, 0, 1000), disk("B", 1, 0, 1000)};
    EXPECT_EQ(status_screen(status),
              "Memory:     12 GB available of 16 GB\n"
              "RAM disks:  2, 12 GB together, 0 bytes of it used\n"
              "            more than 75 % of the memory: if they fill up, programs may run short\n"
              "Yours:      2 disks, 1 at startup\n"
              "Daemon:     1.0.1\n");
    EXPECT_EQ(status_screen(status, true),
              "Memory:     12884901888 available of 17179869184\n"
              "RAM disks:  2, 12884901890 together, 0 of it used\n"
              "            more than 75 % of the memory: if they fill up, programs may run short\n"
              "Yours:      2 disks, 1 at startup\n"
              "Daemon:     1.0.1\n");
}

// json_text indents by two spaces, ends with a newline and keeps the key order of the ordered
// JSON. Each status key must appear at the top level after the one before it, which at tracks.
TEST(Json, PrettyAndInOrder) {
    auto a = disk("A", 1 << 20, 0, 1000);
    a.id = 7;
    a.key = "k";
    protocol::Status status = status_with({a});
    std::string list = json_text(list_json(status));
    EXPECT_TRUE(list.starts_with("[\n  {\n    \"id\": 7,\n    \"name\": \"A\",\n")) << list;
    EXPECT_TRUE(list.ends_with("}\n]\n")) << list;
    std::string whole = json_text(status_json(status));
    std::vector<std::string> keys = {"daemonVersion", "you", "yourName", "memory", "disks",
                                     "startup", "ownFolder", "sharedFolder", "saveMinutes"};
    size_t at = 0;
    for (const std::string& key : keys) {
        size_t found = whole.find("\n  \"" + key + "\": ");
        ASSERT_NE(found, std::string::npos) << key << "\n" << whole;
        EXPECT_GT(found, at) << key;
        at = found;
    }
    EXPECT_NE(whole.find("\"memory\": {\n    \"total\": 17179869184,\n    \"available\": 12884901888,\n    \"kernel\": 1048576\n  }"),
              std::string::npos) << whole;
    EXPECT_NE(whole.find("\"startup\": []"), std::string::npos);
    // An empty list prints as [] on one line.
    EXPECT_EQ(json_text(list_json(status_with({}))), "[]\n");
    // Names from a disk need not be valid UTF-8; printing them never fails.
    status.disks[0].name = "bad\xff";
    // The byte that is not valid UTF-8 becomes U+FFFD, the replacement character.
    EXPECT_NE(json_text(list_json(status)).find("bad\ufffd"), std::string::npos);
}

// The description column is measured on the line holding "alias: ls" as the offset from the
// newline before it; every listed description must start at the same offset.
TEST(Help, LayoutAndParagraphWidth) {
    std::string help = help_text();
    EXPECT_TRUE(help.starts_with("Quorvane Memvane: disks that live in memory.\n\nUsage:\n"
                                 "  volimo create [-t <template>] [-s 2G] [-n Build | -m <folder>] [--access me|all]\n"
                                 "                [--folders Temp,cache/chromium] [--redirect npm,app:Code,~/obj]\n"))
        << help;
    EXPECT_TRUE(help.ends_with("options: volimo eject -- \"$name\".\n\n"
                               "Exit codes: 0 success, 1 failure, 64 a mistake in the command.\n"));
    // Descriptions start in one column.
    size_t column = help.find("alias: ls") - help.rfind('\n', help.find("alias: ls")) - 1;
    for (const char* description : {"memory and what RAM disks hold", "what takes the space; alias: du",
                                     "to take them to another computer", "its files into a file, locked with a password",
                                     "those files in place of the disk's", "startup disks, their copies and your templates",
                                     "install a newer version from quorvane.com"}) {
        size_t found = help.find(description);
        ASSERT_NE(found, std::string::npos) << description;
        EXPECT_EQ(found - help.rfind('\n', found) - 1, column) << description;
    }
    EXPECT_NE(help.find("  volimo space  <disk> [folder] [-n 20] [--json]  what takes the space; alias: du\n"),
              std::string::npos);
    EXPECT_NE(help.find("\n  volimo help | --version\n\nSizes are binary"), std::string::npos);
    // Every paragraph line fits in 83 characters, and there are fourteen.
    std::string paragraphs = help.substr(help.find("\n\nSizes are binary") + 2);
    // A paragraph is counted where a non-empty line follows an empty one or the start. The help
    // ends with a newline, as checked above, so start lands exactly on the size and the loop
    // stops.
    size_t count = 0, start = 0;
    bool in_paragraph = false;
    while (start < paragraphs.size()) {
        size_t end = paragraphs.find('\n', start);
        std::string line = paragraphs.substr(start, end - start);
        EXPECT_LE(char_count(line), 83u) << line;
        if (!line.empty() && !in_paragraph) ++count;
        in_paragraph = !line.empty();
        start = end + 1;
    }
    EXPECT_EQ(count, 15u);  // the fourteen paragraphs and the exit codes
}

// Lines break only at spaces: "aaa bbb" is exactly 7 characters, so width 7 keeps it and 6 breaks
// it. A word longer than the width stands alone, unbroken, and "é é" is 3 characters though 5
// bytes.
TEST(Help, WrapsAtSpaces) {
    EXPECT_EQ(wrap_paragraph("aaa bbb ccc", 7), "aaa bbb\nccc\n");
    EXPECT_EQ(wrap_paragraph("aaa bbb ccc", 6), "aaa\nbbb\nccc\n");
    EXPECT_EQ(wrap_paragraph("abcdefghij x", 4), "abcdefghij\nx\n");
    EXPECT_EQ(wrap_paragraph("é é", 3), "é é\n");
}

// Names and paths come from other users and their files: no byte of them
// may reach a terminal as a control sequence.
TEST(Shown, ControlCharactersEscaped) {
    struct Case {
        std::string text;
        const char* want;
    };
    const Case cases[] = {
        {"Build", "Build"},
        {"caf\u00e9 \u65e5\u672c \u2714", "caf\u00e9 \u65e5\u672c \u2714"},
        {"a\\b \"q\"", "a\\b \"q\""},                        // our own escape character stays
        {"/tmp/x\x1b]0;title\a\x1b[2J/d", "/tmp/x\\u{1b}]0;title\\u{7}\\u{1b}[2J/d"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"tab\tnew\nline\rcr", "tab\\u{9}new\\u{a}line\\u{d}cr"},
        {"del\x7f", "del\\u{7f}"},
        {"c1\u0085\u009b[2J\u009f", "c1\\u{85}\\u{9b}[2J\\u{9f}"},   // C1 as UTF-8
        {"raw\x9b[2J", "raw\\x9b[2J"},                      // C1 as a lone byte
        {"bad\xc3", "bad\\xc3"},                            // cut sequence
        {"\xff\xfe", "\\xff\\xfe"},
        {"x\u202etxt.exe", "x\\u{202e}txt.exe"},            // right-to-left override
        {"a\u2066b\u2069", "a\\u{2066}b\\u{2069}"},         // isolates
        {"a\u200db", "a\u200db"},                           // a joiner inside emoji stays
        {"a\u200fb", "a\\u{200f}b"},                        // right-to-left mark
        {"line\u2028two\u2029", "line\\u{2028}two\\u{2029}"},  // line and paragraph separators
        {"\ufeffbom", "\\u{feff}bom"},
        {"Work\u3164", "Work\\u{3164}"},                    // a filler that shows blank
        {"zero\u200bwidth\u00ad", "zero\\u{200b}width\\u{ad}"},
        {"tag\U000E0041", "tag\\u{e0041}"},
        {"love \u2764\ufe0f", "love \u2764\ufe0f"},          // a variation selector stays
    };
    for (const Case& c : cases) EXPECT_EQ(shown(c.text), c.want) << c.text;
}

TEST(Shown, EveryScreenFormEscapes) {
    const std::string evil = "x\x1b[2Jy";
    EXPECT_EQ(done_text("Made " + evil, false), "\u2714 Made x\\u{1b}[2Jy\n");
    EXPECT_EQ(done_text("Made " + evil, true), "\x1b[32m\u2714\x1b[0m Made x\\u{1b}[2Jy\n");
    EXPECT_EQ(warn_text(evil, evil, false), "volimo: x\\u{1b}[2Jy: x\\u{1b}[2Jy\n");
    EXPECT_EQ(problem_text(evil, false), "! x\\u{1b}[2Jy\n");
    EXPECT_EQ(failure_text(evil, false), "volimo: x\\u{1b}[2Jy\n");
    // Widths are those of what is shown.
    EXPECT_EQ(table_text({{"NAME", "SIZE"}, {evil, "1 MB"}, {"ab", "2 MB"}}),
              "NAME         SIZE\nx\\u{1b}[2Jy  1 MB\nab           2 MB\n");
}

TEST(Shown, JsonStaysExactWithoutRawControls) {
    nlohmann::ordered_json value = {{"name", "x\x1b]0;t\a\u009b\x7f\u202e"}};
    std::string text = json_text(value);
    EXPECT_EQ(text, "{\n  \"name\": \"x\\u001b]0;t\\u0007\\u009b\\u007f\u202e\"\n}\n");
    EXPECT_EQ(nlohmann::ordered_json::parse(text), value);
}

TEST(Shown, JsonOnATerminalEscapesWhatShownEscapes) {
    nlohmann::ordered_json value = {{"mountPoint", "/tmp/a\u200fb\u2028c\ufeffd\U000E0041/x \u00e9\u2764\ufe0f"}};
    std::string text = json_for_terminal(json_text(value));
    EXPECT_EQ(text, "{\n  \"mountPoint\": \"/tmp/a\\u200fb\\u2028c\\ufeffd\\udb40\\udc41/x \u00e9\u2764\ufe0f\"\n}\n");
    EXPECT_EQ(nlohmann::ordered_json::parse(text), value);
    // Written into a file or pipe, the text keeps them as they are.
    EXPECT_EQ(nlohmann::ordered_json::parse(json_text(value)), value);
    EXPECT_NE(json_text(value).find("\u200f"), std::string::npos);
    // Text that is not valid UTF-8 passes through unchanged.
    EXPECT_EQ(json_for_terminal("\"bad\xff\""), "\"bad\xff\"");
}

}  // namespace
}  // namespace cli
