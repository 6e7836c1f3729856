// One UTF-8 decoder for the whole tree: each caller names how it reads
// bytes that are no well-formed text, and these tables pin both readings.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "base/unicode.h"

namespace base {
namespace {

const std::string mark = "\xEF\xBF\xBD";  // U+FFFD

using Decoded = std::optional<std::pair<char32_t, size_t>>;

TEST(Utf8, DecodeUnderEachRule) {
    struct Case {
        std::string bytes;
        Decoded well_formed, any_form;
    };
    const Case cases[] = {
        {"a", {{U'a', 1}}, {{U'a', 1}}},
        {"\xC3\xA9", {{U'\u00E9', 2}}, {{U'\u00E9', 2}}},
        {"\xE3\x80\x80", {{U'\u3000', 3}}, {{U'\u3000', 3}}},
        {"\xF0\x9F\x98\x80", {{U'\U0001F600', 4}}, {{U'\U0001F600', 4}}},
        {"\xF4\x8F\xBF\xBF", {{U'\U0010FFFF', 4}}, {{U'\U0010FFFF', 4}}},
        {"\xC0\xA0", std::nullopt, {{U' ', 2}}},                    // an overlong space
        {"\xE0\x80\xA0", std::nullopt, {{U' ', 3}}},                // another
        {"\xED\xA0\x80", std::nullopt, {{char32_t{0xD800}, 3}}},    // a surrogate
        {"\xF4\x90\x80\x80", std::nullopt, {{char32_t{0x110000}, 4}}},  // past U+10FFFF
        {"\xC3", std::nullopt, std::nullopt},                      // cut short
        {"\xC3(", std::nullopt, std::nullopt},
        {"\x80", std::nullopt, std::nullopt},
        {"\xFF", std::nullopt, std::nullopt},
        {"\xF8\x88\x80\x80\x80", std::nullopt, std::nullopt},      // five bytes lead nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_at(c.bytes, 0, Utf8::well_formed), c.well_formed) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decode_utf8_at(c.bytes, 0, Utf8::any_form), c.any_form) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, DecodeAtAnOffset) {
    const std::string text = "ab\xC3\xA9";
    EXPECT_EQ(decode_utf8_at(text, 2, Utf8::well_formed), (Decoded{{U'\u00E9', 2}}));
    EXPECT_EQ(decode_utf8_at(text, 3, Utf8::well_formed), std::nullopt);
}

TEST(Utf8, BadBytesMarkedEachByteOrEachPart) {
    struct Case {
        std::string bytes, each_byte, each_part;
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {mark, mark, mark},
        {"bad\xFF", "bad" + mark, "bad" + mark},
        {"cut\xC3", "cut" + mark, "cut" + mark},
        {"\xC3(", mark + "(", mark + "("},
        {"\xC0\xAF", mark + mark, mark + mark},                                // overlong
        {"\xE0\x80\x80", mark + mark + mark, mark + mark + mark},              // overlong
        {"\xED\xA0\x80", mark + mark + mark, mark + mark + mark},              // a surrogate
        {"\xF4\x90\x80\x80", mark + mark + mark + mark, mark + mark + mark + mark},  // past U+10FFFF
        {"\xE2\x82x", mark + mark + "x", mark + "x"},                          // one bad part, then ASCII
        {"\xF0\x9F\x98", mark + mark + mark, mark},                            // cut short
        {"\xFF\xFE", mark + mark, mark + mark},
        {"\x80", mark, mark},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(well_formed_utf8(c.bytes, BadBytes::mark_each_byte), c.each_byte) << testing::PrintToString(c.bytes);
        EXPECT_EQ(well_formed_utf8(c.bytes, BadBytes::mark_each_part), c.each_part) << testing::PrintToString(c.bytes);
        // What comes out is well-formed already and stays as it is.
        EXPECT_EQ(well_formed_utf8(c.each_part, BadBytes::mark_each_byte), c.each_part);
    }
}

TEST(Utf8, TrimsUnicodeSpaceUnderEachRule) {
    struct Case {
        std::string in, well_formed, any_form;
    };
    const Case cases[] = {
        {"  Build  ", "Build", "Build"},
        {"\t\nBuild\r", "Build", "Build"},
        {"\xE3\x80\x80" "Build" "\xC2\xA0", "Build", "Build"},  // U+3000 and U+00A0
        {"\u2003a b\u205F", "a b", "a b"},
        {"Build me", "Build me", "Build me"},
        {"   ", "", ""},
        {"", "", ""},
        {"\xA0x", "\xA0x", "\xA0x"},                 // a lone byte is no space
        {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},     // nor a sequence cut short
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "x"},  // overlong spaces count only in any form
        {"\xFF \xFF", "\xFF \xFF", "\xFF \xFF"},     // space between bad bytes stays
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_unicode_space(c.in, Utf8::well_formed), c.well_formed) << testing::PrintToString(c.in);
        EXPECT_EQ(trim_unicode_space(c.in, Utf8::any_form), c.any_form) << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace base
