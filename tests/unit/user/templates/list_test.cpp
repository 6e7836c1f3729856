// Template names, the built-in templates, and the rules of the user's list.
#include <gtest/gtest.h>

#include "user/templates/builtin.h"
#include "user/templates/list.h"
#include "user/templates/title.h"

namespace {

using user::KnownFolder;
using user::RedirectTarget;
using user::Template;

// A minimal user template: only the title, a disk name and a size are set, 8388608 unless given,
// and the rest stays at the spec's defaults.
Template named(std::string title, uint64_t size = 8388608) {
    Template value;
    value.title = std::move(title);
    value.spec.name = "D";
    value.spec.size = size;
    return value;
}

std::vector<std::string> titles(const std::vector<Template>& list) {
    std::vector<std::string> out;
    for (const Template& t : list) out.push_back(t.title);
    return out;
}

TEST(TemplateTitle, TrimmedAndWithoutAsciiCase) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    };
    // Both sides are trimmed of ASCII and Unicode blanks such as no-break, ideographic and em
    // spaces, then compared with only A to Z folded. Blanks inside a title still count, and an
    // empty title matches an all-blank one.
    const Case cases[] = {
        {"Browsers", "browsers", true},
        {"  Browsers\t", "BROWSERS", true},
        {"\u00a0Build\u3000", "build", true},
        {"Build", "Build 2", false},
        {"Caf\u00e9", "CAF\u00c9", false},  // only ASCII letters fold
        {"Caf\u00e9", "caf\u00e9", true},
        {"", "   ", true},
        {"a b", "a  b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(user::titles_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(user::trim_title(" \n Dev Cache \u2003"), "Dev Cache");
    // A byte that is not valid UTF-8 survives trimming; only the trailing space goes.
    EXPECT_EQ(user::trim_title("\xff "), "\xff");
}

TEST(TemplateTitle, HintQuotesForTheShell) {
    // The title goes inside single quotes, and a quote inside it becomes '\'' so the shell closes,
    // escapes and reopens. $( ) and double quotes need nothing.
    EXPECT_EQ(user::create_hint("Build"), "volimo create --template='Build'");
    EXPECT_EQ(user::create_hint("Ann's disk"), "volimo create --template='Ann'\\''s disk'");
    EXPECT_EQ(user::create_hint("$(x) \"y\""), "volimo create --template='$(x) \"y\"'");
}

TEST(TemplateBuiltIn, TheThreeInOrder) {
    const auto& built_in = user::built_in_templates();
    ASSERT_EQ(built_in.size(), 3u);
    struct Expected {
        const char* title;
        const char* name;
        uint64_t size;
        std::vector<KnownFolder> folders;
    };
    using enum KnownFolder;
    // The three built-ins in list order, each with its known folders as redirects in this order.
    // Every one also shares the fixed fields checked in the loop.
    const Expected expected[] = {
        {"Browsers", "Browsers", 2147483648, {chrome, edge, firefox}},
        {"Developer", "DevCache", 8589934592, {npm, yarn, pip, cargo, gradle, maven, go, nuget, nuget_http}},
        {"npm", "npm", 2147483648, {npm}},
    };
    for (size_t i = 0; i < 3; ++i) {
        const Template& t = built_in[i];
        EXPECT_EQ(t.title, expected[i].title);
        EXPECT_EQ(t.spec.name, expected[i].name);
        EXPECT_EQ(t.spec.size, expected[i].size);
        EXPECT_EQ(t.spec.access, protocol::Access::all);
        EXPECT_TRUE(t.startup);
        EXPECT_EQ(t.spec.folder, std::nullopt);
        EXPECT_TRUE(t.spec.folders.empty());
        EXPECT_EQ(t.spec.seed, std::nullopt);
        EXPECT_FALSE(t.spec.keep_files);
        EXPECT_EQ(t.spec.copies, 2u);
        std::vector<RedirectTarget> folders;
        for (KnownFolder f : expected[i].folders) folders.push_back(RedirectTarget::of_known(f));
        EXPECT_EQ(t.redirects, folders) << t.title;
    }
}

TEST(TemplateList, BuiltInFirstThenTheUsersAndFoundByName) {
    std::vector<Template> own{named("Build"), named("Work")};
    // Built-ins take the first three places, then the user's templates follow in their own order.
    auto all = user::listed_templates(own);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_TRUE(all[0].built_in && all[1].built_in && all[2].built_in);
    EXPECT_EQ(all[3], (user::ListedTemplate{own[0], false}));
    EXPECT_EQ(all[4].value.title, "Work");
    // Lookup trims and folds the name and reaches the built-ins too.
    EXPECT_EQ(user::template_named(own, " BROWSERS ")->spec.name, "Browsers");
    EXPECT_EQ(user::template_named(own, "work")->title, "Work");
    EXPECT_EQ(user::template_named(own, "nothing"), std::nullopt);
    // A user's template that somehow carries a built-in title (an old or
    // imported file) never hides the built-in one.
    std::vector<Template> clash{named("npm", 5)};
    // The clashing user template has size 5, so the built-in size proves which one was found.
    EXPECT_EQ(user::template_named(clash, "NPM")->spec.size, 2147483648u);
}

TEST(TemplateList, Saving) {
    std::vector<Template> own{named("Build", 1), named("Work")};
    // Saving Build again keeps one Build, now at the end.
    auto changed = user::put_template(own, named("  build ", 2));
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(titles(own), (std::vector<std::string>{"Work", "build"}));
    EXPECT_EQ(own.back().spec.size, 2u);
    // The same template at the end again changes nothing.
    changed = user::put_template(own, named("build", 2));
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);

    struct Case {
        const char* title;
        const char* error;
    };
    // Refusals quote the trimmed title as typed, keeping its case.
    const Case refused[] = {
        {"", "a template needs a name"},
        {" \t ", "a template needs a name"},
        {"browsers", "\"browsers\" is a built-in template: choose another name"},
        {" Developer ", "\"Developer\" is a built-in template: choose another name"},
        {"NPM", "\"NPM\" is a built-in template: choose another name"},
    };
    for (const Case& c : refused) {
        std::vector<Template> before = own;
        auto put = user::put_template(own, named(c.title));
        ASSERT_FALSE(put) << c.title;
        EXPECT_EQ(put.error().message, c.error);
        // A refused put must leave the list untouched.
        EXPECT_EQ(own, before);
    }
}

TEST(TemplateList, Removing) {
    std::vector<Template> own{named("Build"), named("Work"), named(" BUILD")};
    // Every matching entry goes, here both Build and " BUILD", not only the first.
    ASSERT_TRUE(user::take_template(own, " build "));
    EXPECT_EQ(titles(own), (std::vector<std::string>{"Work"}));

    // Removing a built-in is refused with the trimmed name quoted, and a name that matches nothing
    // is an error. Neither changes the list.
    auto built_in = user::take_template(own, " developer ");
    ASSERT_FALSE(built_in);
    EXPECT_EQ(built_in.error().message, "\"developer\" is built in and stays");
    auto missing = user::take_template(own, " Build ");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "there is no template \"Build\"");
    EXPECT_EQ(titles(own), (std::vector<std::string>{"Work"}));
}

}  // namespace
