/*
 * Tests the checks on disk names and on folders to create inside a disk, along with the text
 * helpers they rest on: Unicode trimming, lossy UTF-8 repair, decimal parsing and path comparison.
 * Most tests reduce an outcome to a short code, "ok" or the problem's code. Others compare the
 * exact Problem, which checks the data it carries, such as a limit or the offending text.
 */
#include <gtest/gtest.h>

#include "daemon/disks/names.h"
#include "daemon/disks/look_alikes.h"

namespace {

using namespace volimod;
namespace problem = protocol::problem;

// Reduces a Decision to "ok" or its problem's code, so a table row can state either as one string.
std::string code(const Decision<void>& d) { return d ? "ok" : std::string(protocol::code_of(d.error())); }

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(CheckName, TableOfNames) {
    struct Case { std::string name; std::string expected; };
    // The length limit counts code points, not bytes: 64 two-byte é characters, 128 bytes, pass,
    // and 65 fail. Besides "." and "..", names with a slash or a control character (C0, DEL,
    // U+0080 to U+009F) are refused. So are characters that draw nothing or change text direction.
    // A no-break space, a lone Cyrillic o and other letters and symbols pass.
    const Case cases[] = {
        {"", "name-empty"},
        {"Build", "ok"},
        {"RAMDisk 2", "ok"},
        {repeat("a", 64), "ok"},
        {repeat("a", 65), "name-too-long"},
        {repeat("\xc3\xa9", 20), "ok"},          // 20 two-byte characters, 40 bytes
        {repeat("\xc3\xa9", 64), "ok"},          // 128 bytes, still 64 characters
        {repeat("\xc3\xa9", 65), "name-too-long"},
        {".", "name-invalid"},
        {"..", "name-invalid"},
        {"...", "ok"},
        {".hidden", "ok"},
        {"a/b", "name-invalid"},
        {"/", "name-invalid"},
        {"tab\there", "name-invalid"},
        {std::string("nul\0x", 5), "name-invalid"},
        {"del\x7f", "name-invalid"},
        {"c1\xc2\x85", "name-invalid"},          // U+0085
        {"c1\xc2\x9f", "name-invalid"},          // U+009F
        {"nbsp\xc2\xa0ok", "ok"},                // U+00A0 is no control character
        {"Shared\xe2\x80\x8b", "name-invalid"},  // trailing zero-width space U+200B
        {"x\xe2\x80\xaetxt.exe", "name-invalid"}, // right-to-left override U+202E
        {"a\xe2\x80\x8f" "b", "name-invalid"},      // right-to-left mark U+200F
        {"a\xe2\x81\xa6" "b", "name-invalid"},      // left-to-right isolate U+2066
        {"a\xd8\x9c" "b", "name-invalid"},           // Arabic letter mark U+061C
        {"a\xef\xbb\xbf", "name-invalid"},       // zero-width no-break space U+FEFF
        {"soft\xc2\xadhyphen", "name-invalid"},   // U+00AD
        {"tag\xf3\xa0\x80\x81", "name-invalid"}, // language tag U+E0001
        {"Work\xe3\x85\xa4", "name-invalid"},   // Hangul filler U+3164, drawn blank
        {"Wo\xcd\x8frk", "name-invalid"},        // combining grapheme joiner U+034F
        {"a\xef\xb8\x8f", "name-invalid"},      // variation selector U+FE0F
        {"W\xd0\xberk", "ok"},                   // a Cyrillic o alone is a letter
        {"caf\xc3\xa9 \xe2\x82\xac", "ok"},      // letters and symbols stay allowed
        {"\xe6\x97\xa5\xe6\x9c\xac", "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(code(check_name(c.name)), c.expected) << c.name;
}

TEST(CheckName, TooLongCarriesTheLimit) {
    auto d = check_name(repeat("x", 65));
    ASSERT_FALSE(d);
    // The problem carries the limit, 64, for the refusal to state.
    EXPECT_EQ(d.error(), protocol::Problem{problem::NameTooLong{64}});
}

TEST(TrimUnicode, TrimsEveryKindOfSpace) {
    struct Case { std::string in; std::string out; };
    // Only the ends are trimmed, covering Unicode spaces such as U+3000 and U+00A0 as well as
    // ASCII whitespace, while inner spaces stay.
    const Case cases[] = {
        {"  Build  ", "Build"},
        {"\t\nBuild\r", "Build"},
        {"\xe3\x80\x80" "Build" "\xc2\xa0", "Build"},  // U+3000 and U+00A0
        {"Build me", "Build me"},
        {"   ", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

// Each invalid byte or cut sequence becomes U+FFFD, encoded EF BF BD.
TEST(LossyUtf8, InvalidBytesBecomeReplacement) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(lossy_utf8("bad\xff"), "bad\xef\xbf\xbd");
    EXPECT_EQ(lossy_utf8("cut\xc3"), "cut\xef\xbf\xbd");
    // An encoded surrogate is rejected byte by byte, giving three replacements.
    EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
}

TEST(NormalizeFolderToMake, TableOfFolders) {
    struct Case { std::string in; std::optional<std::string> out; };
    // A folder is trimmed and loses leading, trailing and doubled slashes, and it must not end up
    // empty. It may hold no "." or ".." component and no control character. Its length is limited
    // to 200, counted after the slashes go, so 201 x's fail while 200 x's wrapped in slashes pass.
    const Case cases[] = {
        {"/Temp//cache/", "Temp/cache"},
        {"Temp", "Temp"},
        {"  /a/b/c  ", "a/b/c"},
        {"a/../b", std::nullopt},
        {"a/./b", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"a\x01" "b", std::nullopt},
        {"a\xc2\x90" "b", std::nullopt},
        {"...", "..."},
        {repeat("x", 200), repeat("x", 200)},
        {repeat("x", 201), std::nullopt},
        {"/" + repeat("x", 200) + "/", repeat("x", 200)},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_folder_to_make(c.in), c.out) << c.in;
}

TEST(CheckFoldersToMake, DropsDuplicatesKeepsOrderAndLimits) {
    // Duplicates are judged after normalization ("/a/" and "a" are one folder), and each folder
    // keeps the position of its first spelling.
    auto ok = check_folders_to_make({"b", "/a/", "b/", "a", "c//d"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::string>{"b", "a", "c/d"}));

    // One bad folder fails the whole list, and the problem names it as given.
    auto bad = check_folders_to_make({"good", "x/../y"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), protocol::Problem{problem::FolderToMakeInvalid{"x/../y"}});

    // The limit of 32 applies to the list as given, before duplicates are dropped, so 33 copies of
    // one folder fail.
    std::vector<std::string> many(33, "same");
    auto too_many = check_folders_to_make(many);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), protocol::Problem{problem::TooManyFolders{32}});
    EXPECT_TRUE(check_folders_to_make(std::vector<std::string>(32, "same")));
}

TEST(ChooseName, TakenNamesAndTheFreeName) {
    struct Case { std::string name; std::vector<std::string> taken; bool free; std::string out; };
    // Names compare with ASCII case folding only, so "BÜHL" differs from "Bühl". With the free
    // flag set, a taken name gets the lowest unused suffix from 2: with "RAMDisk" and "ramdisk 2"
    // taken, the result is "RAMDisk 3". Without the flag, a taken name is refused, and a free one
    // is kept.
    const Case cases[] = {
        {"RAMDisk", {}, true, "RAMDisk"},
        {"RAMDisk", {"ramdisk"}, true, "RAMDisk 2"},
        {"RAMDisk", {"RAMDisk", "ramdisk 2", "RAMDisk 4"}, true, "RAMDisk 3"},
        {"RAMDisk", {"Other"}, false, "RAMDisk"},
        {"Build", {"BUILD"}, false, "name-taken"},
        {"Bühl", {"BüHL"}, false, "name-taken"},
        {"Bühl", {"BÜHL"}, false, "Bühl"},  // only ASCII letters fold
    };
    for (const Case& c : cases) {
        auto d = choose_name(c.name, c.taken, c.free);
        EXPECT_EQ(d ? *d : std::string(protocol::code_of(d.error())), c.out) << c.name;
    }
}

TEST(CheckLookAlike, APoseNamesTheDiskItPosesAs) {
    struct Case { std::string name; std::vector<std::string> there; std::string out; };
    // A name that looks like another disk's name but differs in its text is refused with
    // NameTaken, naming that disk. Examples are a Cyrillic o against a Latin o, or an e with a
    // combining acute against a precomposed é.
    const Case cases[] = {
        {"W\u043erk", {"Other", "Work"}, "Work"},
        {"Work", {"W\u043erk"}, "W\u043erk"},
        {"Work", {"Work", "WORK"}, "ok"},      // the same name is the folder's business
        {"Cafe\u0301", {"Caf\u00e9"}, "Caf\u00e9"},
        {"Word", {"Work"}, "ok"},
        {"Work", {}, "ok"},
    };
    for (const Case& c : cases) {
        auto d = check_look_alike(c.name, c.there);
        std::string got = "ok";
        // A refusal must be NameTaken, since std::get throws on any other problem and so fails the
        // test.
        if (!d) got = std::get<problem::NameTaken>(d.error()).name;
        EXPECT_EQ(got, c.out) << c.name;
    }
}

// Accepts an optional leading plus and the full 64-bit range. A minus, a bare sign, an inner
// space, empty text or a value past UINT64_MAX give nothing.
TEST(ParseDecimal, PlusSignAnd64Bits) {
    EXPECT_EQ(parse_decimal("42"), 42u);
    EXPECT_EQ(parse_decimal("+42"), 42u);
    EXPECT_EQ(parse_decimal("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_decimal("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_decimal("-1"), std::nullopt);
    EXPECT_EQ(parse_decimal("+"), std::nullopt);
    EXPECT_EQ(parse_decimal("4 2"), std::nullopt);
    EXPECT_EQ(parse_decimal(""), std::nullopt);
}

// Paths match when their components do: repeated and trailing slashes are ignored, but case is
// not, and a prefix is not the same path.
TEST(SamePath, ComponentByComponent) {
    EXPECT_TRUE(same_path("/run/media/a/Build", "/run/media/a/Build/"));
    EXPECT_TRUE(same_path("/run//media/a/Build", "/run/media/a/Build"));
    EXPECT_FALSE(same_path("/run/media/a/Build", "/run/media/a/build"));
    EXPECT_FALSE(same_path("/run/media/a", "/run/media/a/Build"));
}

}  // namespace
