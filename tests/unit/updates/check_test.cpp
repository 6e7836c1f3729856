// Looking for an update: the feed's address, the size of its answer, and
// which failures carry the "Could not look for updates" sentence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "updates/updates.h"

namespace updates {
namespace {

// Builds the smallest feed the check accepts, with one product of the given version and a release
// link written with http. The "newer" case expects that link back as https, so the link is
// rewritten by the check, not taken as written.
std::string feed(std::string_view version) {
    return fmt::format(R"(<QuorvaneUpdateInfo><Product name="Memvane for Linux" version="{}" )"
                       R"(releaseurl="http://quorvane.com/notes"/></QuorvaneUpdateInfo>)",
                       version);
}

// One row of the table. `failure` makes the fetch fail before it sends anything. `repeat` hands
// `body` to the sink that many times, so 1 MiB repeated 4 times arrives as 4 MiB in four pieces. A
// set `message` means the check must fail with exactly that text. With no `message` and no
// `newer`, it must succeed and find nothing. `fetched` says whether the fetcher is called once or
// never.
struct Case {
    std::string name;
    std::string address = "https://quorvane.com/feed.xml";
    std::string body;
    std::optional<std::string> failure;  // the fetch's
    size_t repeat = 1;                   // pieces of `body` sent
    std::optional<std::string> message;  // none: succeeds
    std::optional<std::string> newer;    // the version found newer
    bool fetched = true;
};

TEST(UpdateCheck, Outcomes) {
    std::vector<Case> cases{
        {.name = "newer", .body = feed("1.0.2"), .newer = "1.0.2"},
        {.name = "same", .body = feed("1.0.1")},
        {.name = "same, longer", .body = feed("1.0.1.0")},
        {.name = "older", .body = feed("0.9.9")},
        {.name = "scheme in capitals", .address = "HTTPS://quorvane.com/feed.xml", .body = feed("2"), .newer = "2"},
        {.name = "not https",
         .address = "http://quorvane.com/feed.xml",
         .message = "Could not look for updates: http://quorvane.com/feed.xml is not an https address",
         .fetched = false},
        {.name = "https only in name",
         .address = "httpsx://quorvane.com/feed.xml",
         .message = "Could not look for updates: httpsx://quorvane.com/feed.xml is not an https address",
         .fetched = false},
        {.name = "fetch failed",
         .failure = "the server answered 404",
         .message = "Could not look for updates: the server answered 404"},
        {.name = "4 MiB is fine", .body = std::string(1024 * 1024, ' '), .repeat = 4,
         .message = "the update file cannot be read"},
        {.name = "more is too large", .body = std::string(1024 * 1024, ' '), .repeat = 5,
         .message = "Could not look for updates: the answer is too large"},
        {.name = "unreadable", .body = "<html>maintenance</html>", .message = "the update file cannot be read"},
        {.name = "bad bytes around the feed", .body = "\xff\xfe" + feed("3.0") + "\xc3", .newer = "3.0"},
    };
    for (const auto& c : cases) {
        UpdateSettings settings{.feed = c.address, .domain = "quorvane.com", .running_version = "1.0.1"};
        std::vector<std::string> asked;
        // Records every address asked for, then either fails or sends the pieces. TRY returns as
        // soon as the sink refuses a piece, which is how the size cap stops a transfer partway.
        Fetcher fetch = [&](std::string_view address, const updates::FetchSink& sink) -> base::Result<void> {
            asked.emplace_back(address);
            if (c.failure) return base::fail(*c.failure);
            for (size_t i = 0; i < c.repeat; ++i) TRY(sink.piece(c.body));
            return {};
        };
        auto found = check_for_update(settings, fetch);
        // Addresses that are not https must be refused before any fetch, so `asked` stays empty
        // for them.
        EXPECT_EQ(asked.size(), c.fetched ? 1u : 0u) << c.name;
        if (c.message) {
            ASSERT_FALSE(found) << c.name;
            EXPECT_EQ(found.error().message, *c.message) << c.name;
            continue;
        }
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        // Success without a newer version is a present result holding `std::nullopt`, not an
        // error.
        if (!c.newer) {
            EXPECT_EQ(*found, std::nullopt) << c.name;
            continue;
        }
        ASSERT_TRUE(found->has_value()) << c.name;
        EXPECT_EQ((*found)->version, *c.newer) << c.name;
        EXPECT_EQ((*found)->releaseurl, "https://quorvane.com/notes") << c.name;
    }
}

}  // namespace
}  // namespace updates
