/*
 * Tests the reading of the mount table in the kernel's mountinfo format. It covers parsing lines
 * into entries for disks of type tmpfs with source volimo, undoing octal escapes in mount points,
 * finding mounts whose parent is a given ID, and reading a mount's identity from a descriptor. The
 * parser takes whole table text and returns only the disk lines, in file order. The live tests
 * cross-check the readers against stat, statx and the table's own line for "/".
 */
#include "daemon/disks/mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/sys.h"

namespace {

using volimod::MountEntry;

// The line of a disk at /media/RAM disks/Build as the kernel writes it.
constexpr const char* kDiskLine =
    "36 25 0:32 / /media/RAM\\040disks/Build rw,nosuid,nodev,relatime shared:17 - tmpfs volimo "
    "rw,size=2097152k,mode=700,inode64,noswap";

// An empty entry means the line must yield nothing.
struct LineCase {
    const char* name;
    std::string line;
    std::optional<MountEntry> entry;
};

class ParseLine : public testing::TestWithParam<LineCase> {};

// Each line goes through the whole-table parser, so an accepted line must give exactly one entry
// and a refused line none.
TEST_P(ParseLine, GivesTheDiskOrNothing) {
    auto entries = volimod::parse_mount_table(GetParam().line);
    if (GetParam().entry) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0], *GetParam().entry);
    } else {
        EXPECT_TRUE(entries.empty());
    }
}

// Arguments follow MountEntry's field order: mount point, mount ID, parent ID, noswap.
MountEntry entry(std::string point, uint64_t id, uint64_t parent, bool noswap) {
    return MountEntry{std::move(point), id, parent, noswap};
}

// Fields are the mount ID, parent ID, device, root and mount point, then optional fields up to the
// first lone "-", then type, source and super options. The IDs accept a plus sign and the full
// 64-bit range. noswap counts only as a whole comma-separated option. A mount point of "-" is
// taken as the separator, which leaves "rw" as the type. With "-" directly after the mount point,
// the mount options field is missing. A doubled space makes an empty field that shifts the rest.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    testing::Values(
        LineCase{"disk", kDiskLine, entry("/media/RAM disks/Build", 36, 25, true)},
        LineCase{"swap_allowed",
                 "40 25 0:33 / /media/ann/Work rw,relatime - tmpfs volimo rw,size=1024k,mode=700",
                 entry("/media/ann/Work", 40, 25, false)},
        LineCase{"noswap_not_last",
                 "40 25 0:33 / /media/ann/Work rw - tmpfs volimo rw,noswap,size=1024k",
                 entry("/media/ann/Work", 40, 25, true)},
        LineCase{"noswap_only_as_whole_option",
                 "40 25 0:33 / /media/ann/Work rw - tmpfs volimo rw,noswapx,xnoswap",
                 entry("/media/ann/Work", 40, 25, false)},
        LineCase{"no_optional_fields",
                 "40 25 0:33 / /w rw - tmpfs volimo rw", entry("/w", 40, 25, false)},
        LineCase{"plus_signs", "+40 +25 0:33 / /w rw - tmpfs volimo rw", entry("/w", 40, 25, false)},
        LineCase{"largest_id", "18446744073709551615 25 0:33 / /w rw - tmpfs volimo rw",
                 entry("/w", 18446744073709551615u, 25, false)},
        LineCase{"id_past_64_bits", "18446744073709551616 25 0:33 / /w rw - tmpfs volimo rw", std::nullopt},
        LineCase{"parent_past_64_bits", "40 18446744073709551616 0:33 / /w rw - tmpfs volimo rw", std::nullopt},
        LineCase{"negative_id", "-40 25 0:33 / /w rw - tmpfs volimo rw", std::nullopt},
        LineCase{"plus_alone", "+ 25 0:33 / /w rw - tmpfs volimo rw", std::nullopt},
        LineCase{"other_source",
                 "36 25 0:32 / /media/RAM\\040disks/Build rw shared:17 - tmpfs volimo1 rw,noswap", std::nullopt},
        LineCase{"other_type",
                 "36 25 0:32 / /media/RAM\\040disks/Build rw shared:17 - ramfs volimo rw", std::nullopt},
        LineCase{"earlier_lone_hyphen",
                 "36 25 0:32 / - rw shared:17 - tmpfs volimo rw,noswap", std::nullopt},
        LineCase{"hyphen_too_early", "36 25 0:32 / /w - tmpfs volimo rw", std::nullopt},
        LineCase{"too_few_after_hyphen", "36 25 0:32 / /w rw - tmpfs volimo", std::nullopt},
        LineCase{"two_spaces_make_an_empty_field",
                 "36  25 0:32 / /w rw - tmpfs volimo rw", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
    const char* name;
    std::string escaped;
    std::string point;
};

class Escapes : public testing::TestWithParam<EscapeCase> {};

// Wraps each escaped point in an otherwise valid disk line, so only the point can differ.
TEST_P(Escapes, AreUndoneOnlyForThreeOctalDigits) {
    auto entries = volimod::parse_mount_table("40 25 0:33 / " + GetParam().escaped + " rw - tmpfs volimo rw");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mount_point, GetParam().point);
}

// Only a backslash followed by exactly three digits 0-7 is replaced, and the value is taken modulo
// 256. For example, \501 is 5*64 + 0*8 + 1 = 321, and 321 - 256 = 65, the letter A. Hex escapes,
// an 8, fewer than three digits or a trailing backslash stay as written. The resulting bytes are
// not checked as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Points, Escapes,
    testing::Values(EscapeCase{"space", "/media/RAM\\040disks/a", "/media/RAM disks/a"},
                    EscapeCase{"backslash", "/m/a\\134b", "/m/a\\b"},
                    EscapeCase{"tab_and_newline", "/m/\\011\\012", "/m/\t\n"},
                    EscapeCase{"hex_stays", "/m/\\x41", "/m/\\x41"},
                    EscapeCase{"eight_is_no_octal_digit", "/m/\\08", "/m/\\08"},
                    EscapeCase{"cut_short_at_the_end", "/m/\\04", "/m/\\04"},
                    EscapeCase{"lone_backslash", "/m/a\\", "/m/a\\"},
                    EscapeCase{"modulo_256", "/m/\\501", "/m/A"},
                    EscapeCase{"high_byte", "/m/\\303\\251", "/m/\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MountTable, KeepsTheFileOrderAndSkipsOtherLines) {
    std::string text =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "50 28 0:40 / /media/b rw - tmpfs volimo rw\n"
        "51 28 0:41 / /tmp rw - tmpfs tmpfs rw\n"
        "garbage\n"
        "\n"
        "49 28 0:39 / /media/a rw - tmpfs volimo rw,noswap";  // no final newline
    // Non-disk mounts, garbage and the empty line are skipped, and the last line counts without a
    // trailing newline.
    auto entries = volimod::parse_mount_table(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mount_point, "/media/b");
    EXPECT_EQ(entries[1].mount_point, "/media/a");
    EXPECT_TRUE(entries[1].noswap);
}

// A line counts when its parent field equals the ID, whatever its type or source. So the ext4
// mount under the disk makes 36 true, while 37 has no child.
TEST(MountsInside, SeesAMountOfAnyTypeOnTheDisk) {
    std::string text = std::string(kDiskLine) + "\n" +
                       "37 28 0:34 / /media/ann/Other rw - tmpfs volimo rw\n"
                       "60 36 254:0 /home/ann/src /media/RAM\\040disks/Build/src rw - ext4 /dev/vda rw\n";
    EXPECT_TRUE(volimod::has_mounts_inside(text, 36));
    EXPECT_FALSE(volimod::has_mounts_inside(text, 37));
    // 25 is the parent of the disk itself, listed in the second field of its own line.
    EXPECT_TRUE(volimod::has_mounts_inside(text, 25));
    // Only a whole second field that parses as the number matches, so a one-field line and "36x"
    // do not.
    EXPECT_FALSE(volimod::has_mounts_inside("garbage\n36\nx 36x y\n", 36));
}

TEST(MountTable, ReadsThisProcesssTable) {
    auto table = volimod::read_mount_table();
    ASSERT_TRUE(table) << table.error().message;
    // The test expects a line whose root and mount point are both "/".
    EXPECT_NE(table->text.find(" / / "), std::string::npos);
}

// The classic mount ID of "/" as this process's mount table gives it.
std::optional<uint64_t> root_mount_id(const std::string& text) {
    // Walks the text one line at a time and returns the first field of the first line containing "
    // / / ". std::stoull throws if that field is not a number.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(" / / ") != std::string::npos) return std::stoull(line.substr(0, line.find(' ')));
        start = end + 1;
    }
    return std::nullopt;
}

TEST(MountIdentity, AgreesWithStatAndTheMountTable) {
    // An O_PATH descriptor refers to "/" without opening it for reading.
    auto root = base::sys::open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    ASSERT_TRUE(root);
    auto identity = volimod::read_mount_identity(root->get());
    ASSERT_TRUE(identity) << identity.error().message;

    struct stat st{};
    ASSERT_EQ(::stat("/", &st), 0);
    EXPECT_EQ(identity->device, st.st_dev);
    EXPECT_EQ(identity->owner, st.st_uid);
    // Only the permission, setuid, setgid and sticky bits are compared, so the identity's mode
    // holds no file type bits.
    EXPECT_EQ(identity->mode, st.st_mode & 07777);

    auto table = volimod::read_mount_table();
    ASSERT_TRUE(table);
    // mount_id is the classic ID, the first field of the table line for "/".
    EXPECT_EQ(identity->mount_id, root_mount_id(table->text));

    // The returned mask tells whether the kernel filled the unique mount ID. Without it, the
    // identity's id is expected to fall back to the classic mount ID.
    auto unique = base::sys::statx(root->get(), "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE);
    ASSERT_TRUE(unique);
    if (unique->stx_mask & STATX_MNT_ID_UNIQUE)
        EXPECT_EQ(identity->id, unique->stx_mnt_id);
    else
        EXPECT_EQ(identity->id, identity->mount_id);
}

TEST(MountIdentity, FailsOnAClosedDescriptor) {
    // -1 is no open descriptor, so the read must fail.
    EXPECT_FALSE(volimod::read_mount_identity(-1));
}

}  // namespace
