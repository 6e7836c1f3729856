// ASCII case: only A-Z change; every other byte, UTF-8 included, stays.
#include <gtest/gtest.h>

#include <string>

#include "base/ascii.h"

namespace base {
namespace {

TEST(Ascii, LoweredChangesOnlyAsciiLetters) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"RAMDisk É", "ramdisk É"},
        {"Content-Length", "content-length"},
        {"", ""},
        {"@[`{", "@[`{"},  // the bytes beside the letters
    };
    for (const Case& c : cases) EXPECT_EQ(ascii_lowered(c.in), c.out) << c.in;
}

TEST(Ascii, EqualIgnoringAsciiCase) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Work", "WORK", true},
        {"work", "work", true},
        {"", "", true},
        {"Work", "Works", false},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", false},  // é and É differ: only ASCII folds
        {"a@", "A`", false},
        {"Build 2", "build 2", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

}  // namespace
}  // namespace base
