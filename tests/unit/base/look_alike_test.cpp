// Names that only look alike have one key; names that look different keep
// keys of their own.
#include <gtest/gtest.h>

#include <string>

#include "base/key_folders.h"
#include "base/look_alike.h"
#include "base/unicode.h"

namespace base {
namespace {

TEST(LookAlike, PosesShareAKeyAndOtherNamesDoNot) {
    struct Case {
        std::string a, b;
        bool alike;
    };
    const Case cases[] = {
        {"Work", "W\u043erk", true},                 // Cyrillic o
        {"Work", "\u0412ork", false},                // Cyrillic Ve is a B
        {"Book", "\u0412\u043e\u043ek", true},       // Cyrillic Ve, o, o
        {"ABC", "\u0391\u0392\u0421", true},         // Greek Alpha, Beta; Cyrillic Es
        {"Cafe\u0301", "Caf\u00e9", true},           // an accent spelt apart
        {"Caf\u00e9", "Cafe", false},
        {"pool", "p\u03bfol", true},                 // Greek omicron
        {"mail", "ma\u0456l", true},                 // Cyrillic i
        {"Il1", "lll", true},
        {"W0rk", "WOrk", true},
        {"Word", "Work", false},
        {"work", "Work", false},                     // case is the folder's rule
        {"\u65e5\u672c", "\u65e5\u672c", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(look_alike_key(c.a) == look_alike_key(c.b), c.alike) << c.a << " / " << c.b;
    EXPECT_EQ(look_alike_key("bad\xff"), look_alike_key("bad\ufffd"));
}

TEST(LookAlike, DefaultIgnorablesAreThoseUnicodeLists) {
    for (char32_t c : {0xADu, 0x34Fu, 0x115Fu, 0x200Bu, 0x200Fu, 0x2065u, 0x3164u, 0xFE0Fu, 0xFEFFu, 0xFFA0u,
                       0x1D173u, 0xE0001u, 0xE0FFFu})
        EXPECT_TRUE(is_default_ignorable(c)) << std::hex << static_cast<uint32_t>(c);
    for (char32_t c : {0x20u, 0x41u, 0xA0u, 0x2028u, 0x3000u, 0x3163u, 0xE1000u, 0x600u})
        EXPECT_FALSE(is_default_ignorable(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(KeyFolders, KeysAndWhatHoldsThemButNotTheirNeighbours) {
    auto folders = key_folders("/home/ann", "/srv/ann-config", "");
    struct Case {
        const char* path;
        bool touches;
    };
    const Case cases[] = {
        {"/home/ann/.ssh", true},           {"/home/ann/.aws/cli", true},
        {"/home/ann", true},                {"/home", true},
        {"/", true},                        {"/home/ann/.config/gcloud", true},
        {"/srv/ann-config/chromium", true}, {"/home/ann/.local/share/keyrings", true},
        {"/home/ann/.mozilla/firefox", true}, {"/home/ann/.config/Code", false},
        {"/home/ann/.cache/mozilla", false}, {"/home/ann/.sshx", false},
        {"/home/ann/src", false},           {"/home/bob/.ssh", false},
    };
    for (const Case& c : cases) EXPECT_EQ(touches_key_folder(c.path, folders), c.touches) << c.path;
}

}  // namespace
}  // namespace base
