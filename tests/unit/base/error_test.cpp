// A failure is told apart by its kind, never by its text: kinds of two
// layers never match, and context added on the way up keeps code and kind.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/error.h"

namespace base {
namespace {

enum class LowerFault { cut, torn };
enum class UpperFault { cut };

TEST(Error, KindsMatchOnlyTheirOwnValueOfTheirOwnEnum) {
    struct Case {
        Error error;
        ErrorKind asked;
        bool matches;
    };
    const Case cases[] = {
        {Error::of(LowerFault::cut, "cut"), LowerFault::cut, true},
        {Error::of(LowerFault::cut, "cut"), LowerFault::torn, false},
        {Error::of(LowerFault::cut, "cut"), UpperFault::cut, false},  // same number, another layer
        {Error::of(LowerFault::cut, "cut"), ErrorKind{}, false},
        {Error{"cut", 0}, LowerFault::cut, false},  // the same text is no kind
        {Error{"cut", 0}, ErrorKind{}, true},
        {Error::system(ENOENT), LowerFault::cut, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.is(c.asked), c.matches) << c.error.message;
}

TEST(Error, ContextKeepsCodeAndKindAndCanBeLeftOut) {
    Error cut = Error::of(LowerFault::torn, "torn").with_context("a/b").with_context("disk");
    EXPECT_EQ(cut.message, "disk: a/b: torn");
    EXPECT_TRUE(cut.is(LowerFault::torn));
    EXPECT_FALSE(cut.from_system());
    EXPECT_EQ(cut.without_context(), "disk: a/b: torn");  // no system text to fall back on

    Error missing = Error::system(ENOENT, "settings.json").with_context("import");
    EXPECT_EQ(missing.code, ENOENT);
    EXPECT_TRUE(missing.from_system());
    EXPECT_EQ(missing.message, "import: settings.json: No such file or directory (os error 2)");
    EXPECT_EQ(missing.without_context(), "No such file or directory (os error 2)");
}

TEST(Error, FailCarriesTheKindOutOfAFunction) {
    auto failed = []() -> Result<int> { return fail(UpperFault::cut, "stopped"); }();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(UpperFault::cut));
    EXPECT_EQ(failed.error().message, "stopped");
}

}  // namespace
}  // namespace base
