// The bytes of the headers the writer makes, field by field.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "base/sys.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

using namespace std::string_literals;

// The field is filled with 0x55 first, so any byte put_number leaves unwritten shows up in the
// comparison.
std::string number(size_t length, uint64_t value) {
    std::string field(length, '\x55');
    tar::put_number(field.data(), length, value);
    return field;
}

TEST(TarNumbers, OctalWithNulOrBase256) {
    struct Case {
        size_t length;
        uint64_t value;
        std::string bytes;
    };
    // An 8-byte field holds 7 octal digits and a NUL, up to 2^21 − 1. From 2^21 on, it switches to
    // base-256: a first byte of 0x80, then the value in big-endian binary. A 12-byte field holds
    // 11 digits, up to 2^33 − 1.
    const Case cases[] = {
        {8, 0644, "0000644\0"s},
        {8, 0, "0000000\0"s},
        {8, (1 << 21) - 1, "7777777\0"s},
        {8, 1 << 21, "\x80\0\0\0\0\x20\0\0"s},
        {8, 3000000, "\x80\0\0\0\0\x2d\xc6\xc0"s},
        {12, (uint64_t{1} << 33) - 1, "77777777777\0"s},
        {12, uint64_t{1} << 33, "\x80\0\0\0\0\0\0\x02\0\0\0\0"s},
        {12, 999999999, "07346544777\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(number(c.length, c.value), c.bytes);
        // parse_unsigned must read back exactly what put_number wrote.
        EXPECT_EQ(tar::parse_unsigned(c.bytes), c.value);
    }
}

TEST(TarNumbers, ReadsWhatOtherWritersWrite) {
    struct Case {
        std::string field;
        std::optional<int64_t> value;
    };
    // Covers a space as terminator, leading spaces, an all-NUL field read as 0, a non-octal digit
    // 8, stray letters, a base-256 field starting with 0xff read as a negative value, and a
    // base-256 value too large for 64 bits.
    const Case cases[] = {
        {"0000644 "s, 0644},
        {"  644\0\0\0"s, 0644},
        {std::string(8, '\0'), 0},
        {"0000648\0"s, std::nullopt},
        {"12x4\0\0\0\0"s, std::nullopt},
        {"\xff\xff\xff\xff\xff\xff\xff\xfa"s, -6},  // GNU base-256, negative
        {"\x80\0\0\0\0\0\0\0\0\0\0\x07"s, 7},
        {"\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, std::nullopt},  // past 64 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.field));
        EXPECT_EQ(tar::parse_signed(c.field), c.value);
    }
    // The unsigned reader refuses the negative base-256 form.
    EXPECT_EQ(tar::parse_unsigned("\xff\xff\xff\xff\xff\xff\xff\xfa"s), std::nullopt);
}

TEST(TarRecords, LengthCountsItsOwnDigits) {
    // "VOLIMO.end=1\n" is 13 bytes, plus the space gives 14, plus the two length digits gives 16.
    EXPECT_EQ(tar::pax_record("VOLIMO.end", "1"), "16 VOLIMO.end=1\n");
    // 2 digits would make 100: the length needs 3 digits, and so is 101.
    std::string value(98 - std::string(" k=\n").size(), 'v');
    EXPECT_EQ(tar::pax_record("k", value).size(), 101u);
    EXPECT_TRUE(tar::pax_record("k", value).starts_with("101 k="));
    value.pop_back();
    EXPECT_EQ(tar::pax_record("k", value).size(), 99u);
    // The length, not the separators, bounds a record, so a value holding '=' and '\n' survives.
    auto parsed = tar::parse_pax_records(tar::pax_record("a", "b=c\n") + tar::pax_record("VOLIMO.x", ""));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (tar::Records{{"a", "b=c\n"}, {"VOLIMO.x", ""}}));
    // In turn: a length shorter than the record, a stray byte after the record, a length that is
    // not a number, an empty key, and a record with no '='.
    for (std::string bad : {"5 a=b\n", "6 a=b\nx", "x a=b\n", "6 =bc\n", "7 abcd\n"})
        EXPECT_FALSE(tar::parse_pax_records(bad)) << bad;
}

// Checks the fields every GNU-form entry header shares.
void expect_gnu_form(const RawEntry& e) {
    EXPECT_EQ(e.field(tar::kMagic), "ustar "s);
    EXPECT_EQ(e.field(tar::kVersion), " \0"s);
    EXPECT_EQ(std::string_view(e.header.data() + 265, 80), std::string(80, '\0'));
    EXPECT_EQ(std::string_view(e.header.data() + 357, 155), std::string(155, '\0'));
    tar::Block copy = e.header;
    std::memset(copy.data() + 148, ' ', 8);
    uint64_t sum = 0;
    for (char c : copy) sum += static_cast<unsigned char>(c);
    EXPECT_EQ(e.field(tar::kChecksum), number(8, sum));
}

// Matches the name field read as a C string and passes over 'L' entries. When no entry matches, it
// records a failure and returns a static empty entry, so the test can go on.
const RawEntry& find(const std::vector<RawEntry>& entries, std::string_view name, size_t* index = nullptr) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (tar::c_string(entries[i].field(tar::kName)) == name && entries[i].type() != 'L') {
            if (index) *index = i;
            return entries[i];
        }
    ADD_FAILURE() << "no entry " << name;
    static RawEntry none{};
    return none;
}

class HeaderBytes : public ::testing::Test {
protected:
    void SetUp() override { SKIP_UNLESS_ROOT(); }
};

TEST_F(HeaderBytes, EachKindOfEntryFieldByField) {
    Scratch disk(true);
    std::string d = disk / "d";
    ASSERT_EQ(::mkdir(d.c_str(), 0750), 0);
    std::string name100 = "d/" + std::string(98, 'h');
    std::string name101 = "d/" + std::string(99, 'i');
    for (const auto& n : {name100, name101}) {
        base::Fd fd(::open((disk / n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(base::sys::write_all(fd.get(), "data"));
    }
    // The temporary Fd closes at once, leaving an empty file.
    base::Fd(::open((d + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
    ASSERT_EQ(::link((d + "/f").c_str(), (d + "/h").c_str()), 0);
    ASSERT_EQ(::symlink("target", (d + "/s").c_str()), 0);
    base::Fd(::open((d + "/old").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    struct timespec old[2] = {{-6, 750000000}, {-6, 750000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/old").c_str(), old, 0), 0);
    ASSERT_EQ(::setxattr((d + "/old").c_str(), "user.x", "ab", 2, 0), 0);
    // A uid of 3000000 is over 2^21 − 1 and needs base-256, while gid 7 fits in octal.
    ASSERT_EQ(::chown(d.c_str(), 3000000, 7), 0);
    // 2^33 + 5 seconds is past 11 octal digits, so the 12-byte mtime field needs base-256.
    struct timespec far[2] = {{(int64_t{1} << 33) + 5, 123}, {(int64_t{1} << 33) + 5, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), far, 0), 0);

    std::string record = R"({"id":1})";
    std::string archive = write_archive(disk.path(), 1 << 20, 1000, record, 1700000000);
    auto entries = raw_entries(archive);
    // The archive is whole 512-byte blocks and ends with two zero blocks.
    ASSERT_EQ(archive.size() % 512, 0u);
    EXPECT_EQ(archive.substr(archive.size() - 1024), std::string(1024, '\0'));

    {  // The first entry.
        const RawEntry& e = entries.at(0);
        EXPECT_EQ(e.field(tar::kName), ".volimo-copy" + std::string(88, '\0'));
        EXPECT_EQ(e.field(tar::kMode), "0000600\0"s);
        EXPECT_EQ(e.field(tar::kUid), std::string(8, '\0'));
        EXPECT_EQ(e.field(tar::kGid), std::string(8, '\0'));
        EXPECT_EQ(e.field(tar::kSize), number(12, record.size()));
        EXPECT_EQ(e.field(tar::kMtime), number(12, 1700000000));
        EXPECT_EQ(e.type(), '0');
        EXPECT_EQ(e.field(tar::kAtime), std::string(12, '\0'));
        EXPECT_EQ(e.data, record);
        expect_gnu_form(e);
    }
    {  // A folder whose owner and time need base-256.
        const RawEntry& e = find(entries, "d");
        EXPECT_EQ(e.type(), '5');
        EXPECT_EQ(e.field(tar::kMode), "0000750\0"s);
        EXPECT_EQ(e.field(tar::kUid), "\x80\0\0\0\0\x2d\xc6\xc0"s);
        EXPECT_EQ(e.field(tar::kGid), "0000007\0"s);
        EXPECT_EQ(e.field(tar::kSize), number(12, 0));
        EXPECT_EQ(e.field(tar::kMtime), "\x80\0\0\0\0\0\0\x02\0\0\0\x05"s);
        // The atime field carries the 123 nanoseconds: 123 is 0173 in octal.
        EXPECT_EQ(e.field(tar::kAtime), "00000000173\0"s);
        EXPECT_EQ(e.field(tar::kLinkname), std::string(100, '\0'));
        expect_gnu_form(e);
    }
    size_t at100 = 0, at101 = 0;
    {  // Exactly 100 bytes: the whole name, no NUL, no long-name entry.
        const RawEntry& e = find(entries, name100, &at100);
        EXPECT_EQ(e.field(tar::kName), name100);
        // A 100-byte name fills the field with no NUL and needs no 'L' entry before it.
        EXPECT_NE(entries.at(at100 - 1).type(), 'L');
        EXPECT_EQ(e.field(tar::kSize), number(12, 4));
        EXPECT_EQ(e.data, "data");
        expect_gnu_form(e);
    }
    {  // 101 bytes: an 'L' entry of 102 bytes first, then the cut name.
        find(entries, name101.substr(0, 100), &at101);
        const RawEntry& l = entries.at(at101 - 1);
        EXPECT_EQ(l.type(), 'L');
        EXPECT_EQ(l.field(tar::kName), "././@LongLink" + std::string(87, '\0'));
        EXPECT_EQ(l.field(tar::kMode), "0000600\0"s);
        EXPECT_EQ(l.field(tar::kUid), std::string(8, '\0'));
        // Its data is the full 101-byte name plus a NUL, hence a size of 102.
        EXPECT_EQ(l.field(tar::kSize), number(12, 102));
        EXPECT_EQ(l.field(tar::kMtime), number(12, 0));
        EXPECT_EQ(l.data, name101 + '\0');
        expect_gnu_form(l);
    }
    {  // The second name of an inode: a hard link with its own status and no pax header.
        size_t at_f = 0, at_h = 0;
        find(entries, "d/f", &at_f);
        find(entries, "d/h", &at_h);
        // Whichever name comes first carries the data, and the later one is a type '1' entry
        // naming it. Both names are 3 bytes, so the link-name field is those 3 bytes followed by
        // NULs.
        const RawEntry& full = entries.at(std::min(at_f, at_h));
        const RawEntry& link = entries.at(std::max(at_f, at_h));
        EXPECT_EQ(full.type(), '0');
        EXPECT_EQ(link.type(), '1');
        EXPECT_EQ(link.field(tar::kLinkname), std::string(full.field(tar::kName).substr(0, 3)) + std::string(97, '\0'));
        EXPECT_EQ(link.field(tar::kSize), number(12, 0));
        EXPECT_EQ(link.field(tar::kMode), "0000640\0"s);
        EXPECT_NE(entries.at(std::max(at_f, at_h) - 1).type(), 'x');
        expect_gnu_form(link);
    }
    {
        const RawEntry& e = find(entries, "d/s");
        EXPECT_EQ(e.type(), '2');
        EXPECT_EQ(e.field(tar::kLinkname), "target" + std::string(94, '\0'));
        // A symlink is written with mode 0777.
        EXPECT_EQ(e.field(tar::kMode), "0000777\0"s);
        expect_gnu_form(e);
    }
    {  // 5.25 seconds before 1970: mtime 0, the nanoseconds, and the record.
        size_t at = 0;
        const RawEntry& e = find(entries, "d/old", &at);
        // With a time before 1970, the header's mtime is 0 and its atime field carries the
        // nanoseconds. The signed seconds go in the VOLIMO.mtime record of the 'x' entry just
        // before it. That record's length is 16 + 1 + 2 = 19.
        EXPECT_EQ(e.field(tar::kMtime), number(12, 0));
        EXPECT_EQ(e.field(tar::kAtime), number(12, 750000000));
        const RawEntry& pax = entries.at(at - 1);
        EXPECT_EQ(pax.type(), 'x');
        EXPECT_EQ(pax.data, "38 VOLIMO.attribute=757365722e78+6162\n19 VOLIMO.mtime=-6\n");
        // The pax header's own name, mode, uid and mtime are left empty or 0, and it uses the
        // POSIX magic and version.
        EXPECT_EQ(pax.field(tar::kName), std::string(100, '\0'));
        EXPECT_EQ(pax.field(tar::kMode), std::string(8, '\0'));
        EXPECT_EQ(pax.field(tar::kUid), std::string(8, '\0'));
        EXPECT_EQ(pax.field(tar::kSize), number(12, pax.data.size()));
        EXPECT_EQ(pax.field(tar::kMtime), number(12, 0));
        EXPECT_EQ(pax.field(tar::kMagic), "ustar\0"s);
        EXPECT_EQ(pax.field(tar::kVersion), "00"s);
    }
    {  // The end: the marker record, then an empty first-entry name.
        // The last two entries are an 'x' header holding only VOLIMO.end=1 and a final empty entry
        // with the first entry's name, mode and time.
        const RawEntry& marker = entries.at(entries.size() - 2);
        const RawEntry& last = entries.back();
        EXPECT_EQ(marker.type(), 'x');
        EXPECT_EQ(marker.data, "16 VOLIMO.end=1\n");
        EXPECT_EQ(tar::c_string(last.field(tar::kName)), ".volimo-copy");
        EXPECT_EQ(last.field(tar::kSize), number(12, 0));
        EXPECT_EQ(last.field(tar::kMtime), number(12, 1700000000));
        EXPECT_EQ(last.field(tar::kMode), "0000600\0"s);
    }
}

}  // namespace
}  // namespace files::testing
