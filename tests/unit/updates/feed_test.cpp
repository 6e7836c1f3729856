// The update feed as text: versions, the links it may name, UTF-8, and the
// few attributes read from it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "updates/feed.h"

namespace updates {
namespace {

using Pieces = std::vector<uint64_t>;

// A version is dot-separated decimal pieces with surrounding whitespace trimmed and leading zeros
// allowed. Each piece must fit in uint64_t, so the largest value passes and one more fails. Empty
// pieces, signs, inner blanks, suffixes and slashes all give `std::nullopt`.
TEST(UpdateVersion, Parsing) {
    struct Case {
        std::string text;
        std::optional<Pieces> pieces;
    };
    std::vector<Case> cases{
        {"1.0.1", Pieces{1, 0, 1}},
        {" 2.10 \n", Pieces{2, 10}},
        {"7", Pieces{7}},
        {"007.0", Pieces{7, 0}},
        {"18446744073709551615", Pieces{18446744073709551615ull}},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"1..2", std::nullopt},
        {".1", std::nullopt},
        {"1.0.", std::nullopt},
        {"1.a", std::nullopt},
        {"1. 2", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"1.0-beta", std::nullopt},
        {"../..", std::nullopt},
        {"1/2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.pieces) << "'" << c.text << "'";
}

TEST(UpdateVersion, Newer) {
    struct Case {
        std::string a, b;
        bool newer;
    };
    std::vector<Case> cases{
        {"1.0.2", "1.0.1", true},   {"1.0.1", "1.0.1", false}, {"1.0.1.0", "1.0.1", false},
        {"1.0.1", "1.0.1.0", false}, {"1.0.1.1", "1.0.1", true}, {"1.1", "1.0.9", true},
        {"1.0.10", "1.0.9", true},  {"1.0.9", "1.0.10", false}, {"0.9", "1.0.1", false},
        {"2", "1.99.99", true},     {"01.0.1", "1.0.1", false}, {"1.0.1", "not", false},
        {"not", "1.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " over " << c.b;
}

// The scheme may be http or https in any case, and it always comes back as lower-case https with
// the rest kept as written. Surrounding blanks are trimmed. The host must be the given domain or
// one of its subdomains. Look-alike hosts, user info, ports, backslashes, a domain placed after
// "?", "#" or "/", other schemes, and a missing scheme or host are all refused.
TEST(UpdateLink, OnlyTheMakersHostsAndAlwaysHttps) {
    struct Case {
        std::string link;
        std::optional<std::string> kept;
    };
    std::vector<Case> cases{
        {"https://quorvane.com/x", "https://quorvane.com/x"},
        {"http://quorvane.com/x", "https://quorvane.com/x"},
        {"HTTP://Quorvane.COM/X?a=1#b", "https://Quorvane.COM/X?a=1#b"},
        {"https://www.quorvane.com", "https://www.quorvane.com"},
        {"  https://downloads.quorvane.com/a.run \n", "https://downloads.quorvane.com/a.run"},
        {"https://quorvane.com?x", "https://quorvane.com?x"},
        {"https://evilquorvane.com/", std::nullopt},
        {"https://quorvane.com.evil.example/", std::nullopt},
        {"https://quorvane.co/", std::nullopt},
        {"https://user@quorvane.com/", std::nullopt},
        {"https://quorvane.com@evil.example/", std::nullopt},
        {"https://evil.example\\@quorvane.com/", std::nullopt},
        {"https://quorvane.com:8443/", std::nullopt},
        {"https://evil.example?.quorvane.com", std::nullopt},
        {"https://evil.example#.quorvane.com", std::nullopt},
        {"https://evil.example/.quorvane.com", std::nullopt},
        {"ftp://quorvane.com/", std::nullopt},
        {"httpx://quorvane.com/", std::nullopt},
        {"//quorvane.com/", std::nullopt},
        {"quorvane.com/x", std::nullopt},
        {"https:///x", std::nullopt},
        {"https://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(checked_link(c.link, "quorvane.com"), c.kept) << c.link;
}

// Sixty-four hex characters, the length of a SHA-256 digest written as hex.
const std::string digest(64, 'a');

// Puts the products inside an XML declaration and the root element the parser requires.
std::string wrapped(std::string_view products) {
    return fmt::format("<?xml version=\"1.0\"?>\n<QuorvaneUpdateInfo format=\"1\">\n{}\n</QuorvaneUpdateInfo>\n",
                       products);
}

// The first product with the exact expected name wins, and only the first edition inside it
// counts. `releaseurl` is preferred over `url` whatever their order. `minos` is checked but not
// returned. A link to another host is dropped without failing. Either quote works, blanks around
// "=" are allowed, entities are decoded once, and the digest is trimmed and lower-cased.
TEST(UpdateFeed, TheProductsAttributes) {
    struct Case {
        std::string name;
        std::string feed;
        UpdateInfo info;
    };
    const std::string linux_edition =
        fmt::format(R"(<Edition downloadurl="https://quorvane.com/a.run" sha256="{}"/>)", digest);
    std::vector<Case> cases{
        {"whole",
         wrapped(fmt::format(R"(<Product name="Memvane for Linux" version="2.0.0" minos="5.4" )"
                             R"(releaseurl="https://quorvane.com/notes">{}</Product>)",
                             linux_edition)),
         {"2.0.0", "https://quorvane.com/notes", "https://quorvane.com/a.run", digest}},
        {"first of our name, after others",
         wrapped(fmt::format(R"(<Product name="Memvane for Mac" version="9.0"><Edition downloadurl="https://quorvane.com/m" )"
                             R"(sha256="{0}"/></Product><Product name="Memvane for Linux" version="2.1">{1}</Product>)"
                             R"(<Product name="Memvane for Linux" version="3.0"></Product>)",
                             std::string(64, 'b'), linux_edition)),
         {"2.1", std::nullopt, "https://quorvane.com/a.run", digest}},
        {"no content", wrapped(R"(<Product name="Memvane for Linux" version="2.0" url="http://quorvane.com/n"/>)"),
         {"2.0", "https://quorvane.com/n", std::nullopt, std::nullopt}},
        {"releaseurl before url",
         wrapped(R"(<Product url="https://quorvane.com/u" name="Memvane for Linux" version="2.0" )"
                 R"(releaseurl="https://quorvane.com/r"></Product>)"),
         {"2.0", "https://quorvane.com/r", std::nullopt, std::nullopt}},
        {"quotes, blanks and entities",
         wrapped(fmt::format("<Product\tname = 'Memvane for Linux'\nversion=' 2.0 ' "
                             "releaseurl=\"https://quorvane.com/n?a=1&amp;b=&quot;2&quot;\">"
                             "<Edition sha256 =\n\" {} \" downloadurl='https://quorvane.com/&lt;x&gt;'></Edition></Product>",
                             std::string(64, 'F'))),
         {"2.0", "https://quorvane.com/n?a=1&b=\"2\"", "https://quorvane.com/<x>", std::string(64, 'f')}},
        {"entities decoded once",
         wrapped(R"(<Product name="Memvane for Linux" version="2.0" url="https://quorvane.com/&amp;lt;"/>)"),
         {"2.0", "https://quorvane.com/&lt;", std::nullopt, std::nullopt}},
        {"links elsewhere dropped",
         wrapped(fmt::format(R"(<Product name="Memvane for Linux" version="2.0" releaseurl="https://evil.example/">)"
                             R"(<Edition downloadurl="https://quorvane.com.evil.example/a" sha256="{}"/></Product>)",
                             digest)),
         {"2.0", std::nullopt, std::nullopt, digest}},
        {"names inside other names do not count",
         wrapped(R"(<Product name="Memvane for Linux" xversion="9" version="2.0" myurl="https://quorvane.com/x"/>)"),
         {"2.0", std::nullopt, std::nullopt, std::nullopt}},
        {"an edition after the product is not its own",
         wrapped(R"(<Product name="Memvane for Linux" version="2.0"></Product>)"
                 R"(<Edition downloadurl="https://quorvane.com/a" sha256=")" + digest + R"("/>)"),
         {"2.0", std::nullopt, std::nullopt, std::nullopt}},
        {"the first edition only",
         wrapped(fmt::format(R"(<Product name="Memvane for Linux" version="2.0">{}<Edition downloadurl=)"
                             R"("https://quorvane.com/second" sha256="{}"/></Product>)",
                             linux_edition, std::string(64, 'c'))),
         {"2.0", std::nullopt, "https://quorvane.com/a.run", digest}},
    };
    for (const auto& c : cases) {
        auto info = parse_update_feed(c.feed, "quorvane.com");
        ASSERT_TRUE(info) << c.name << ": " << info.error().message;
        EXPECT_EQ(*info, c.info) << c.name;
    }
}

// Every one of these must fail with the same single sentence, whatever the cause: the empty feed,
// a missing or unclosed root, a product outside the root, no product with the exact name, unclosed
// tags, a missing, unquoted, empty or bad version, a bad `minos`, or a digest that is not exactly
// 64 hex characters.
TEST(UpdateFeed, Unreadable) {
    struct Case {
        std::string name;
        std::string feed;
    };
    // Wraps a product with the expected name around the given attributes and content, so each row
    // changes only the part under test.
    auto product = [](std::string_view attributes, std::string_view content = "") {
        return wrapped(fmt::format(R"(<Product name="Memvane for Linux" {}>{}</Product>)", attributes, content));
    };
    std::vector<Case> cases{
        {"empty", ""},
        {"not xml", "\x00\x01garbage"},
        {"no update info", R"(<Product name="Memvane for Linux" version="2.0"/>)"},
        {"update info not closed", R"(<QuorvaneUpdateInfo><Product name="Memvane for Linux" version="2.0"/>)"},
        {"product after the update info",
         R"(<QuorvaneUpdateInfo></QuorvaneUpdateInfo><Product name="Memvane for Linux" version="2.0"/>)"},
        {"other products only", wrapped(R"(<Product name="Memvane for Mac" version="2.0"/>)")},
        {"name not exact", wrapped(R"(<Product name="memvane for linux" version="2.0"/>)")},
        {"start tag not closed", wrapped(R"(<Product name="Memvane for Linux" version="2.0")")},
        {"content not closed", wrapped(R"(<Product name="Memvane for Linux" version="2.0">)")},
        {"no version", product(R"(url="https://quorvane.com/")")},
        {"version unquoted", product("version=2.0")},
        {"version not closed", product(R"(version="2.0)")},
        {"bad version", product(R"(version="2.0-beta")")},
        {"empty version", product(R"(version="")")},
        {"bad minos", product(R"(version="2.0" minos="new")")},
        {"digest of 63", product(R"(version="2.0")", R"(<Edition sha256=")" + std::string(63, 'a') + R"("/>)")},
        {"digest of 65", product(R"(version="2.0")", R"(<Edition sha256=")" + std::string(65, 'a') + R"("/>)")},
        {"digest not hex", product(R"(version="2.0")", R"(<Edition sha256=")" + std::string(63, 'a') + R"(g"/>)")},
        {"digest empty", product(R"(version="2.0")", R"(<Edition sha256=""/>)")},
    };
    for (const auto& c : cases) {
        auto info = parse_update_feed(c.feed, "quorvane.com");
        ASSERT_FALSE(info) << c.name;
        EXPECT_EQ(info.error().message, "the update file cannot be read") << c.name;
    }
}

}  // namespace
}  // namespace updates
