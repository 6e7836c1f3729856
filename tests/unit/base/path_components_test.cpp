// Paths compared and cut by components, as text.
#include <gtest/gtest.h>

#include <string>

#include "base/path_components.h"

namespace base {
namespace {

// path_within compares whole components, so repeated and trailing slashes do not matter. A path
// counts as within itself, "/run/media/meow" is not within "/run/media/me", and a relative path is
// never within an absolute folder.
TEST(PathComponents, WithinByComponents) {
    struct Case {
        std::string path, folder;
        bool within;
    };
    const Case cases[] = {
        {"/run/media/me/Work", "/run/media/me", true},
        {"/run/media/me", "/run/media/me", true},
        {"/run/media/me/", "/run/media//me", true},
        {"/run/media/meow", "/run/media/me", false},  // a longer name is no folder below
        {"/run/media", "/run/media/me", false},
        {"/anything", "/", true},
        {"run/media", "/run", false},  // relative is never within absolute
    };
    for (const Case& c : cases) EXPECT_EQ(path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

// split_last returns the folder and the last name. A trailing slash gives an empty name, the root
// stays "/", and a path with no slash takes without_slash as its folder, so "Work" gives "" or "."
// depending on the caller.
TEST(PathComponents, SplitLastCutsAtTheLastSlash) {
    struct Case {
        std::string path, without_slash, folder, name;
    };
    const Case cases[] = {
        {"/run/media/me/Work", "", "/run/media/me", "Work"},
        {"/Work", "", "/", "Work"},
        {"/", "", "/", ""},
        {"/run/media/", "", "/run/media", ""},
        {"Work", "", "", "Work"},
        {"Work", ".", ".", "Work"},
        {"saved/a.tar", ".", "saved", "a.tar"},
        {"", ".", ".", ""},
    };
    for (const Case& c : cases) {
        auto [folder, name] = split_last(c.path, c.without_slash);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

}  // namespace
}  // namespace base
