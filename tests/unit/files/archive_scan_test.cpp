// What a scan counts: pages of data, inodes and inode space.
#include <gtest/gtest.h>

#include "files/archive_entry.h"
#include "files/archive_scan.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

// The root and d get attributes from the pax records placed before them, and d/f is sparse, with
// two parts that hold its five data bytes. The hard link, the fifo and the skipped ../outside
// create no inode, yet the hard link still adds 1024 to the inode space.
TEST(ArchiveScanCounts, PagesInodesAndInodeSpace) {
    ArchiveBuilder b;
    b.pax({{"VOLIMO.attribute", "757365722e72+72"}});  // user.r = r, the root's
    b.first(R"({"name":"Build","access":"me"})");
    b.pax({{"VOLIMO.attribute", "757365722e78+6162"}});  // user.x = ab
    b.entry('5', "d", {}, {}, 0755);
    b.pax({{"VOLIMO.size", "10000"}, {"VOLIMO.parts", "0+3,4095+2"}});
    b.entry('0', "d/f", "abcde");
    b.entry('2', "d/s128", {}, std::string(128, 't'));
    // Only the 128-byte target costs a page in the expected total; the 127-byte one costs none.
    b.entry('2', "d/s127", {}, std::string(127, 't'));
    b.entry('1', "d/h", {}, "d/f");
    b.entry('6', "d/fifo");
    b.entry('0', "../outside", "x");
    b.end();
    StringSource source(b.bytes);
    auto scan = scan_disk_archive(source);
    ASSERT_TRUE(scan) << scan.error().message;
    EXPECT_EQ(scan->first_record, R"({"name":"Build","access":"me"})");
    uint64_t page = page_size();
    // d/f touches pages 0 and (for 4095+2) 0 and 1; the 128-byte link one more.
    EXPECT_EQ(scan->data_bytes, (1 + 2 + 1) * page);
    EXPECT_EQ(scan->inodes, 5u);  // root, d, d/f, d/s128, d/s127
    // Each inode costs 1024, and each attribute adds its name length, its value length and 40:
    // user.r = r gives 6 + 1 + 40, and user.x = ab gives 6 + 2 + 40.
    uint64_t root = 1024 + 6 + 1 + 40, d = 1024 + 6 + 2 + 40;
    EXPECT_EQ(scan->inode_space, root + d + 3 * 1024 + 1024 /* the hard link */);
}

// 4095+2 covers bytes 4095 and 4096, so pages 0 and 1; a zero-length part touches no page.
TEST(ArchiveScanCounts, PagesTouchedByParts) {
    struct Case {
        std::vector<Part> parts;
        uint64_t pages;
    };
    const Case cases[] = {
        {{}, 0},
        {{{0, 4096}}, 1},
        {{{0, 4097}}, 2},
        {{{4095, 2}}, 2},
        {{{0, 4096}, {1 << 20, 4096}}, 2},
        {{{8192, 0}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pages_touched(c.parts, 4096), c.pages);
}

// Empty components and inner "." components are dropped. A leading "./" or "/", any "..", and an
// empty or lone "." path are skipped. A component over 255 bytes or a NUL byte makes the path
// damaged.
TEST(ArchiveScanCounts, PathsAreSplitAndJudged) {
    struct Case {
        std::string path;
        PathVerdict verdict;
        Components components;
    };
    const Case cases[] = {
        {"a/b", PathVerdict::normal, {"a", "b"}},
        {"a//b/./c/", PathVerdict::normal, {"a", "b", "c"}},
        {"./a", PathVerdict::skip, {}},
        {"/a", PathVerdict::skip, {}},
        {"a/../b", PathVerdict::skip, {}},
        {"..", PathVerdict::skip, {}},
        {"", PathVerdict::skip, {}},
        {".", PathVerdict::skip, {}},
        {"a/" + std::string(255, 'x'), PathVerdict::normal, {"a", std::string(255, 'x')}},
        {std::string(256, 'x'), PathVerdict::damaged, {}},
        {std::string("a\0b", 3), PathVerdict::damaged, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = check_path(c.path);
        EXPECT_EQ(checked.verdict, c.verdict);
        if (c.verdict == PathVerdict::normal) {
            EXPECT_EQ(checked.components, c.components);
        }
    }
}

}  // namespace
}  // namespace files::testing
