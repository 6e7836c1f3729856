// Archives built to do harm or merely damaged: each is refused with its
// message, and nothing appears outside the target folder.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/stat.h>

#include "base/sys.h"
#include "files/archive_restore.h"
#include "files/archive_scan.h"
#include "files/tar_reader.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

using namespace std::string_literals;

// run_scan and run_restore return kOk on success, so an empty scan or restore field in a Case
// means that step must pass.
const std::string kOk = "";
// The message constants are copied into std::string so that EXPECT_EQ compares their text and Case
// fields can hold them.
const std::string kDamagedText(kDamaged);
const std::string kNotWholeText(kNotWhole);
const std::string kCut(kCutShortMessage);

// Builds a value of 4 + 8 × entries bytes: the version in the first four bytes, lowest byte first,
// then 0x01 in every entry byte. acl(2, 1) is 12 bytes long, and one extra byte breaks the 4 + 8n
// length.
std::string acl(uint32_t version, size_t entries) {
    std::string value(4 + 8 * entries, '\x01');
    for (int i = 0; i < 4; ++i) value[i] = static_cast<char>(version >> (8 * i));
    return value;
}

// Two lowercase hexadecimal digits per byte, so a byte 0x01 becomes "01" and the output is always
// twice the input's length.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// The folder the archive is restored into, beside one it must not touch.
struct Target {
    // A plain folder under /tmp, without tmpfs, so these cases need no root.
    Scratch scratch;
    // These two paths are built from scratch, so they must stay declared after it.
    std::string target = scratch / "target";
    std::string outside = scratch / "outside";
    Target() {
        ::mkdir(target.c_str(), 0755);
        ::mkdir(outside.c_str(), 0755);
        // Only the file's existence matters; the descriptor is not kept.
        base::Fd(::open((outside + "/secret").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    // Lists the direct children of a folder by file name only, without recursing.
    std::set<std::string> names(const std::string& folder) const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename());
        return out;
    }
    // Checks that scratch still holds just the two folders and outside just secret. It also checks
    // that the absolute /tmp path used by the "leading slash" case was not created.
    void expect_nothing_outside() const {
        EXPECT_EQ(names(scratch.path()), (std::set<std::string>{"outside", "target"}));
        EXPECT_EQ(names(outside), (std::set<std::string>{"secret"}));
        EXPECT_FALSE(std::filesystem::exists("/tmp/volimo-escaped"));
    }
};

struct Case {
    std::string name;
    // Runs after b.first(); the builder's end() follows only when end is true.
    std::function<void(ArchiveBuilder&, const Target&)> body;  // between the first entry and the end
    std::string scan;     // the scan's message; empty when it passes
    std::string restore;  // the restore's message, or its start; empty when it passes
    // Cases that write their own ending, or none, set this to false.
    bool end = true;
};

// Each run reads a fresh source, so scan and restore see the same bytes independently.
std::string run_scan(const std::string& archive) {
    StringSource source(archive);
    auto scan = scan_disk_archive(source);
    return scan ? kOk : scan.error().message;
}

std::string run_restore(const std::string& archive, const Target& t) {
    StringSource source(archive);
    base::Fd root = open_dir(t.target);
    // Restores into the target folder only, with Owners::caller as the owners setting.
    auto restored = restore_disk_archive(source, root.get(), Owners::caller);
    return restored ? kOk : restored.error().message;
}

// Every case gets a new Target and builder, so no files carry over between cases. The scan message
// must match exactly. The restore message only has to begin or end with the expected text, which
// lets an os error such as "Not a directory (os error 20)" be matched at its end.
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target t;
        ArchiveBuilder b;
        b.first();
        c.body(b, t);
        if (c.end) b.end();
        EXPECT_EQ(run_scan(b.bytes), c.scan);
        std::string restored = run_restore(b.bytes, t);
        if (c.restore.empty()) {
            EXPECT_EQ(restored, kOk);
        } else {
            EXPECT_TRUE(restored.starts_with(c.restore) || restored.ends_with(c.restore)) << restored;
        }
        // That restore passes, so this case also checks that "late", written after the end marker,
        // was never created.
        if (c.name == "entry after the end marker") {
            EXPECT_FALSE(std::filesystem::exists(t.target + "/late"));
        }
        t.expect_nothing_outside();
    }
}

void file(ArchiveBuilder& b, std::string_view path, std::string_view data = "abc") { b.entry('0', path, data); }
void dir(ArchiveBuilder& b, std::string_view path) { b.entry('5', path, {}, {}, 0755); }

// Joins count components named "c" with slashes, e.g. 3 gives "c/c/c".
std::string components(size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += i ? "/c" : "c";
    return path;
}

// Paths that are skipped (dot-dot, leading slash, leading dot) let both scan and restore pass, and
// only the check for nothing outside proves them harmless. A hard link must name an earlier entry
// inside the target that is not a folder; otherwise the scan reports damage.
TEST(HostileArchive, PathsThatLeadOutside) {
    check_cases({
        {"dot-dot", [](auto& b, auto&) { file(b, "../escape"); }, kOk, kOk},
        {"dot-dot inside", [](auto& b, auto&) { dir(b, "a"); file(b, "a/../../escape"); }, kOk, kOk},
        {"leading slash", [](auto& b, const Target& t) { file(b, t.outside + "/abs"); file(b, "/tmp/volimo-escaped"); },
         kOk, kOk},
        {"leading dot", [](auto& b, auto&) { file(b, "./x"); }, kOk, kOk},
        {"symlink then a file through it",
         [](auto& b, const Target& t) {
             // The scan accepts this symlink and the path through it. The restore creates the link
             // but refuses to write through it, with ENOTDIR.
             b.entry('2', "evil", {}, t.outside);
             file(b, "evil/pwned");
         },
         kOk, "Not a directory (os error 20)"},
        {"relative symlink then a folder through it",
         [](auto& b, auto&) {
             // A relative target leading up and out is refused in the same way when a folder is
             // made through it.
             b.entry('2', "up", {}, "../outside");
             dir(b, "up/made");
         },
         kOk, "Not a directory (os error 20)"},
        {"hard link to a path outside", [](auto& b, auto&) { b.entry('1', "l", {}, "../outside/secret"); },
         kDamagedText, kOk},
        {"hard link to an absolute path", [](auto& b, const Target& t) { b.entry('1', "l", {}, t.outside + "/secret"); },
         kDamagedText, kOk},
        {"hard link to a later entry",
         [](auto& b, auto&) {
             // The target appears only after the link, so the restore finds nothing to link to
             // (ENOENT).
             b.entry('1', "l", {}, "later");
             file(b, "later");
         },
         kDamagedText, "No such file or directory (os error 2)"},
        {"hard link to a folder",
         [](auto& b, auto&) {
             dir(b, "a");
             // The restore's link call on a folder fails with EPERM.
             b.entry('1', "l", {}, "a");
         },
         kDamagedText, "Operation not permitted (os error 1)"},
        {"hard link through a symlink",
         [](auto& b, const Target& t) {
             b.entry('2', "evil", {}, t.outside);
             b.entry('1', "l", {}, "evil/secret");
         },
         kDamagedText, "Not a directory (os error 20)"},
        {"component of 255 bytes", [](auto& b, auto&) { file(b, std::string(255, 'n')); }, kOk, kOk},
        {"component of 256 bytes", [](auto& b, auto&) { file(b, std::string(256, 'n')); }, kDamagedText, kDamagedText},
        {"257 components",
         [](auto& b, auto&) {
             // Folders of 1 to 256 components come first, so the file of 257 components has all
             // its parents; 257 is accepted and 258 is damaged.
             for (size_t i = 1; i < 257; ++i) dir(b, components(i));
             file(b, components(257));
         },
         kOk, kOk},
        {"258 components", [](auto& b, auto&) { file(b, components(258)); }, kDamagedText, kDamagedText},
        {"NUL in a path", [](auto& b, auto&) { file(b, "a\0b"s + std::string(100, 'x')); }, kDamagedText,
         kDamagedText},
        {"NUL in a pax path",
         [](auto& b, auto&) {
             // The s suffix keeps the embedded NUL, which a plain literal would end at.
             b.pax({{"path", "x\0y"s}});
             file(b, "x");
         },
         kDamagedText, kDamagedText},
        {"repeated path",
         [](auto& b, auto&) {
             // A second entry with the same path is damage to the scan, and the restore fails on
             // it with EEXIST.
             file(b, "x");
             file(b, "x");
         },
         kDamagedText, "File exists (os error 17)"},
        {"repeated folder",
         [](auto& b, auto&) {
             dir(b, "x");
             // The trailing slash is dropped when the path is split, so "x/" repeats "x".
             dir(b, "x/");
         },
         kDamagedText, "File exists (os error 17)"},
    });
}

TEST(HostileArchive, EndsAndDamage) {
    check_cases({
        {"entry after the end marker",
         [](auto& b, auto&) {
             // The end marker without its zero blocks, then a file and 1024 zero bytes. The scan
             // calls the data after the marker damage, while the restore stops at the marker and
             // passes.
             b.end(false);
             file(b, "late");
             b.bytes.append(1024, '\0');
         },
         kDamagedText, kOk, false},
        {"no end marker", [](auto& b, auto&) { file(b, "x"); }, kNotWholeText, kNotWholeText, false},
        {"no end marker but zero blocks",
         [](auto& b, auto&) {
             file(b, "x");
             // Zero blocks alone do not end an archive; only the end marker does.
             b.bytes.append(1024, '\0');
         },
         kNotWholeText, kNotWholeText, false},
        {"cut inside the data",
         [](auto& b, auto&) {
             // 3000 bytes pad to 3072, so cutting 1024 leaves the data two blocks short; the scan
             // and the restore word this differently.
             file(b, "x", std::string(3000, 'd'));
             b.bytes.resize(b.bytes.size() - 1024);
         },
         kCut, kDamagedText, false},
        {"cut inside a header",
         [](auto& b, auto&) {
             file(b, "x");
             // The entry ends in one header block and one data block of 512 bytes each. Cutting
             // 700 removes the data and 188 bytes of the header.
             b.bytes.resize(b.bytes.size() - 700);
         },
         kCut, kCut, false},
        {"pax header with nothing after it", [](auto& b, auto&) { b.pax({{"VOLIMO.mtime", "5"}}); }, kCut, kCut,
         false},
        {"bad checksum",
         [](auto& b, auto&) {
             file(b, "x");
             // The entry's last 1024 bytes are its header and one data block, so this flips a bit
             // in byte 10 of the header.
             b.bytes[b.bytes.size() - 1024 + 10] ^= 1;
         },
         "a tar header's checksum does not match", "a tar header's checksum does not match"},
        {"devices and fifos are passed over",
         [](auto& b, auto&) {
             // A character device and a fifo are passed over, and the archive still passes.
             b.entry('3', "tty");
             b.entry('6', "fifo");
         },
         kOk, kOk},
        {"symlink with an empty target", [](auto& b, auto&) { b.entry('2', "s", {}, ""); }, kDamagedText,
         kDamagedText},
        {"symlink of 4096 bytes", [](auto& b, auto&) { b.entry('2', "s", {}, std::string(4096, 't')); },
         kDamagedText, kDamagedText},
        {"symlink of 4095 bytes", [](auto& b, auto&) { b.entry('2', "s", {}, std::string(4095, 't')); }, kOk, kOk},
        {"symlink with a NUL",
         [](auto& b, auto&) {
             // The pax linkpath replaces the header's "a", so the NUL reaches the link target.
             b.pax({{"linkpath", "a\0b"s}});
             b.entry('2', "s", {}, "a");
         },
         kDamagedText, kDamagedText},
    });
}

// Every case here puts something other than an acceptable first entry first. The scan reports
// damage, and the restore reports the archive as not whole. The first entry's data may be 4096
// bytes but not 4097.
TEST(HostileArchive, FirstEntry) {
    struct FirstCase {
        std::string name;
        std::function<void(ArchiveBuilder&)> first;
    };
    const FirstCase cases[] = {
        {"another name", [](auto& b) { b.entry('0', "copy", "{}"); }},
        {"a folder", [](auto& b) { b.entry('5', ".volimo-copy"); }},
        {"more than 4096 bytes", [](auto& b) { b.entry('0', ".volimo-copy", std::string(4097, ' ')); }},
        {"the end marker", [](auto& b) { b.end(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target t;
        ArchiveBuilder b;
        c.first(b);
        b.end();
        EXPECT_EQ(run_scan(b.bytes), kDamagedText);
        EXPECT_EQ(run_restore(b.bytes, t), kNotWholeText);
    }
    Target t;
    EXPECT_EQ(run_scan(""), kNotWholeText);
    EXPECT_EQ(run_restore("", t), kNotWholeText);
    ArchiveBuilder b;
    b.first(std::string(4096, ' '));
    b.end();
    // Exactly 4096 bytes of first record is still accepted.
    EXPECT_EQ(run_scan(b.bytes), kOk);
}

// Every kind of record value, on a file "f" holding "abc".
TEST(HostileArchive, RecordValues) {
    // The records and data are captured by value, because the returned body runs later from inside
    // check_cases.
    auto with = [](std::vector<std::pair<std::string, std::string>> records, std::string data = "abc") {
        return [records, data](ArchiveBuilder& b, const Target&) {
            b.pax(records);
            file(b, "f", data);
        };
    };
    const std::string x = hex("user.x");
    // Sizes take an optional plus but no minus, exponent or empty value, and must stay below 2^63.
    // Parts must add up to the three data bytes and end within the size, and their sum must not
    // overflow. Attribute values carry the name in hex, a plus, then the value in hex, in either
    // case, with an even number of digits. A name of 256 bytes or a value of 65537 bytes is
    // damage. An ACL value must be 4 + 8n bytes long and have version 2.
    check_cases({
        {"size -1", with({{"VOLIMO.size", "-1"}, {"VOLIMO.parts", "0+3"}}), kDamagedText, kDamagedText},
        {"size with an exponent", with({{"VOLIMO.size", "1e3"}, {"VOLIMO.parts", "0+3"}}), kDamagedText, kDamagedText},
        {"size empty", with({{"VOLIMO.size", ""}}), kDamagedText, kDamagedText},
        {"size past 64 bits", with({{"VOLIMO.size", "18446744073709551616"}}), kDamagedText, kDamagedText},
        {"size with a plus", with({{"VOLIMO.size", "+100"}, {"VOLIMO.parts", "10+3"}}), kOk, kOk},
        {"size 2^63", with({{"VOLIMO.size", "9223372036854775808"}, {"VOLIMO.parts", "0+3"}}), kDamagedText,
         kDamagedText},
        {"size alone is passed over", with({{"VOLIMO.size", "100"}}), kOk, kOk},
        {"parts one byte short", with({{"VOLIMO.size", "100"}, {"VOLIMO.parts", "0+2"}}), kDamagedText, kDamagedText},
        {"parts past the size", with({{"VOLIMO.size", "100"}, {"VOLIMO.parts", "98+3"}}), kDamagedText, kDamagedText},
        {"an early part past the size", with({{"VOLIMO.size", "100"}, {"VOLIMO.parts", "200+1,0+2"}}), kDamagedText,
         kDamagedText},
        {"parts overflowing", with({{"VOLIMO.size", "100"}, {"VOLIMO.parts", "0+18446744073709551615,0+4"}}),
         kDamagedText, kDamagedText},
        {"parts with a trailing comma", with({{"VOLIMO.size", "100"}, {"VOLIMO.parts", "0+3,"}}), kDamagedText,
         kDamagedText},
        {"parts with a sign", with({{"VOLIMO.size", "100"}, {"VOLIMO.parts", "+0+3"}}), kDamagedText, kDamagedText},
        {"part without a length", with({{"VOLIMO.size", "100"}, {"VOLIMO.parts", "3"}}), kDamagedText, kDamagedText},
        {"empty parts of an all-hole file", with({{"VOLIMO.size", "100"}, {"VOLIMO.parts", ""}}, ""), kOk, kOk},
        {"mtime doubly signed", with({{"VOLIMO.mtime", "--1"}}), kDamagedText, kDamagedText},
        {"mtime past 64 bits", with({{"VOLIMO.mtime", "9223372036854775808"}}), kDamagedText, kDamagedText},
        {"mtime the least", with({{"VOLIMO.mtime", "-9223372036854775808"}}), kOk, ""},
        {"mtime signed", with({{"VOLIMO.mtime", "+5"}}), kOk, kOk},
        {"attribute", with({{"VOLIMO.attribute", x + "+6162"}}), kOk, kOk},
        {"attribute in capitals", with({{"VOLIMO.attribute", "757365722E78+6A6B"}}), kOk, kOk},
        {"attribute user. alone", with({{"VOLIMO.attribute", hex("user.") + "+61"}}), kDamagedText, kDamagedText},
        {"attribute trusted.", with({{"VOLIMO.attribute", hex("trusted.x") + "+61"}}), kDamagedText, kDamagedText},
        {"attribute security.", with({{"VOLIMO.attribute", hex("security.x") + "+61"}}), kDamagedText,
         kDamagedText},
        {"attribute plus at an odd place", with({{"VOLIMO.attribute", "7+57365722e7861"}}), kDamagedText,
         kDamagedText},
        {"attribute value of odd length", with({{"VOLIMO.attribute", x + "+616"}}), kDamagedText, kDamagedText},
        {"attribute not hexadecimal", with({{"VOLIMO.attribute", x + "+zz"}}), kDamagedText, kDamagedText},
        {"attribute without a plus", with({{"VOLIMO.attribute", x}}), kDamagedText, kDamagedText},
        {"attribute name of 256 bytes", with({{"VOLIMO.attribute", hex("user." + std::string(251, 'n')) + "+"}}),
         kDamagedText, kDamagedText},
        {"attribute name with a NUL", with({{"VOLIMO.attribute", hex("user.\0x"s) + "+"}}), kDamagedText,
         kDamagedText},
        {"attribute value too long", with({{"VOLIMO.attribute", x + "+" + std::string(2 * 65537, 'a')}}),
         kDamagedText, kDamagedText},
        {"ACL of a bad length", with({{"VOLIMO.attribute", hex("system.posix_acl_access") + "+" + hex(acl(2, 1) + "x")}}),
         kDamagedText, kDamagedText},
        {"ACL of another version", with({{"VOLIMO.attribute", hex("system.posix_acl_access") + "+" + hex(acl(1, 1))}}),
         kDamagedText, kDamagedText},
        {"ACL the kernel refuses is passed over",
         with({{"VOLIMO.attribute", hex("system.posix_acl_access") + "+" + hex(acl(2, 1))}}), kOk, kOk},
        {"end marker not UTF-8", with({{"VOLIMO.end", "\xff"}}), kDamagedText, kDamagedText},
        {"mtime not UTF-8", with({{"VOLIMO.mtime", "5\xc0"}}), kDamagedText, kDamagedText},
        {"unknown keys are ignored", with({{"VOLIMO.other", "\xff"}, {"\xff", "x"}, {"SCHILY.xattr.user.a", "b"}}), kOk,
         kOk},
    });
}

// What a restore makes of the values an entry carries.
TEST(HostileArchive, ValuesAsRestored) {
    Target t;
    ArchiveBuilder b;
    b.first();
    // Headers are written straight into the stream with size 0, so no data blocks follow them.
    tar::EntryHeader h;
    h.name = "ns";
    h.mode = 0640;
    h.size = 0;
    h.mtime = 1000;
    // The stat checks below show the restore taking this field as the nanoseconds of the
    // modification time: 999999999 is kept.
    h.atime = 999999999;
    b.block(tar::gnu_header(h));
    h.name = "no-ns";
    h.atime.reset();
    b.block(tar::gnu_header(h));
    h.name = "too-many-ns";
    // 10^9 is one past the largest nanosecond value. The restore still passes and sets the
    // nanoseconds to 0, as it does when the field is absent.
    h.atime = 1000000000;
    b.block(tar::gnu_header(h));
    // "xyz" fills the parts in order: "xy" at 4096 and "z" at 8000. All other bytes up to the size
    // of 10000 read back as zeros.
    b.pax({{"VOLIMO.size", "10000"}, {"VOLIMO.parts", "4096+2,8000+1"}});
    file(b, "sparse", "xyz");
    // The file's length comes from its size record, whatever the order of
    // its parts and wherever an empty one lies.
    b.pax({{"VOLIMO.size", "9000"}, {"VOLIMO.parts", "8000+1,0+2,9000+0"}});
    file(b, "empty part at the end", "zab");
    b.pax({{"VOLIMO.size", "3"}, {"VOLIMO.parts", "2+1,0+2"}});
    // Data fills the parts in the order listed, so "c" lands at offset 2 and "ab" at offset 0,
    // which reads back as "abc".
    file(b, "parts out of order", "cab");
    // An empty parts list with no data gives a file of 5000 zeros.
    b.pax({{"VOLIMO.size", "5000"}, {"VOLIMO.parts", ""}});
    file(b, "all hole", "");
    b.end();
    ASSERT_EQ(run_restore(b.bytes, t), kOk);
    struct stat st;
    ASSERT_EQ(::stat((t.target + "/ns").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
    // Only the permission bits are compared; the file type bits are masked off.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((t.target + "/no-ns").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    ASSERT_EQ(::stat((t.target + "/too-many-ns").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    std::string sparse = base::sys::read_file((t.target + "/sparse").c_str()).value();
    EXPECT_EQ(sparse.size(), 10000u);
    EXPECT_EQ(sparse.substr(4096, 2), "xy");
    EXPECT_EQ(sparse[8000], 'z');
    EXPECT_EQ(sparse.substr(0, 4096), std::string(4096, '\0'));
    std::string tail_empty = base::sys::read_file((t.target + "/empty part at the end").c_str()).value();
    EXPECT_EQ(tail_empty.size(), 9000u);
    EXPECT_EQ(tail_empty.substr(0, 2), "ab");
    EXPECT_EQ(tail_empty[8000], 'z');
    EXPECT_EQ(base::sys::read_file((t.target + "/parts out of order").c_str()).value(), "abc");
    EXPECT_EQ(base::sys::read_file((t.target + "/all hole").c_str()).value(), std::string(5000, '\0'));
}

}  // namespace
}  // namespace files::testing
