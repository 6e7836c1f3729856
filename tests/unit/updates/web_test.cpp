// Downloads as curl and wget report them: response heads and bodies on
// standard output, failures and redirects on standard error; and the whole
// transfer with stand-in downloaders found on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "tests/unit/savedfile/saved_support.h"
#include "updates/web.h"

namespace updates {
namespace {

using savedfile::testing::read_bytes;
using savedfile::testing::Scratch;
using savedfile::testing::write_bytes;

// Records what a FetchSink is given: start stores the announced length and counts its calls, and
// piece appends the bytes to body. Both lambdas capture this, so the Received must stay in place
// and outlive every sink made from it.
struct Received {
    std::optional<uint64_t> length;
    int starts = 0;
    std::string body;
    FetchSink sink() {
        return {.start = [this](std::optional<uint64_t> announced) -> base::Result<void> {
                    length = announced;
                    ++starts;
                    return {};
                },
                .piece = [this](std::string_view bytes) -> base::Result<void> {
                    body.append(bytes);
                    return {};
                }};
    }
};

// One run of ResponseReader over a downloader's standard output. When failure is non-empty the
// reader must stop with exactly that message and the remaining fields are not checked; otherwise
// body, length and cut_short are what the sink and reader must report.
struct ReadCase {
    std::string name;
    Downloader downloader;
    std::string output;
    std::string failure;  // empty: read through
    std::string body;
    std::optional<uint64_t> length;
    bool cut_short = false;
};

const std::vector<ReadCase>& read_cases() {
    // Cases to note: curl's 1xx and 3xx heads are skipped and only the last head counts, with the
    // header name matched in any case and its value read despite surrounding spaces. wget's first
    // head is final, so a 301 there is refused. A length with trailing junk gives no length. Ten
    // announced bytes with three received reads through but is cut short. A head with no blank
    // line after 70000 bytes cannot be read.
    static const std::vector<ReadCase> cases{
        {"plain", Downloader::curl, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", "hello", 5},
        {"interim and redirects passed over", Downloader::curl,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 3\r\n\r\n"
         "HTTP/2 302\r\nlocation: https://x/c\r\n\r\nHTTP/2 200\r\ncontent-LENGTH:  4 \r\n\r\nbody",
         "", "body", 4},
        {"bare newlines", Downloader::wget, "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi\n\n", "", "hi\n\n", 2},
        {"no length", Downloader::wget, "HTTP/1.1 200 OK\r\n\r\n\r\n\r\nrest", "", "\r\n\r\nrest", std::nullopt},
        {"empty body", Downloader::curl, "HTTP/1.1 204 No Content\r\n\r\n", "", "", std::nullopt},
        {"length that is no number", Downloader::curl, "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nab", "", "ab",
         std::nullopt},
        {"cut short", Downloader::curl, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", "abc", 10, true},
        {"refused", Downloader::curl, "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", "the server answered 404"},
        {"wget reads one head", Downloader::wget, "HTTP/1.1 301 Moved\r\n\r\nHTTP/1.1 200 OK\r\n\r\nx",
         "the server answered 301"},
        {"curl with a 1xx last", Downloader::curl, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Oops\r\n\r\n",
         "the server answered 500"},
        {"no head", Downloader::curl, "hello\r\n\r\nworld", "curl cannot be read"},
        {"no status", Downloader::wget, "HTTP/1.1 OK\r\n\r\n", "wget cannot be read"},
        {"head without end", Downloader::curl, "HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), "curl cannot be read"},
    };
    // The vector is built once, on the first call, and kept for the rest of the run, so views into
    // its strings stay valid.
    return cases;
}

// Each case is fed whole, one byte at a time, and in two pieces, so the reader must give the same
// result wherever the chunk boundaries fall.
TEST(UpdateResponse, ReadInAnyPieces) {
    for (const auto& c : read_cases()) {
        // Whole, byte by byte, and split at every place of the first 200 bytes.
        std::vector<std::vector<std::string_view>> splits;
        std::string_view all = c.output;
        splits.push_back({all});
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
        splits.push_back(bytes);
        // Two-piece splits cut at offsets 1 up to min(size, 200) - 1, so neither piece is empty. A
        // 50-byte output gives 49 splits, and the 70000-byte case gives 199 instead of about
        // 70000.
        for (size_t at = 1; at < std::min<size_t>(all.size(), 200); ++at) splits.push_back({all.substr(0, at), all.substr(at)});

        for (const auto& pieces : splits) {
            // A fresh Received and sink for every split, so counts and body from one split do not
            // carry into the next.
            Received received;
            FetchSink sink = received.sink();
            ResponseReader reader(c.downloader, sink);
            std::optional<std::string> failed;
            for (auto piece : pieces) {
                auto added = reader.add(piece);
                // Feeding stops at the first error, as a real caller would stop.
                if (!added) {
                    failed = added.error().message;
                    break;
                }
            }
            // For failing cases only the message is checked, not what the sink was given before
            // the failure.
            if (!c.failure.empty()) {
                ASSERT_EQ(failed, c.failure) << c.name;
                continue;
            }
            ASSERT_EQ(failed, std::nullopt) << c.name;
            EXPECT_TRUE(reader.has_head()) << c.name;
            EXPECT_EQ(received.body, c.body) << c.name;
            // start must be called exactly once, even when interim or redirect heads came before
            // the final one.
            EXPECT_EQ(received.starts, 1) << c.name;
            EXPECT_EQ(received.length, c.length) << c.name;
            EXPECT_EQ(reader.cut_short(), c.cut_short) << c.name;
        }
    }
}

TEST(UpdateResponse, StatusLines) {
    struct Case {
        std::string line;
        std::optional<int> status;
    };
    // The cases show the rules: leading spaces and a trailing \r are allowed, and so are several
    // spaces around the code. The code must be exactly three digits, and "HTTP/" must be upper
    // case and come first on the line.
    std::vector<Case> cases{
        {"HTTP/1.1 200 OK", 200},   {"HTTP/2 404", 404},          {"  HTTP/1.1 302 Found\r", 302},
        {"HTTP/1.1  503  Busy", 503}, {"HTTP/1.1", std::nullopt}, {"HTTP/1.1 20 OK", std::nullopt},
        {"HTTP/1.1 2000", std::nullopt}, {"HTTP/1.1 abc", std::nullopt}, {"http/1.1 200", std::nullopt},
        {"Location: HTTP/1.1 200", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of_line(c.line), c.status) << c.line;
}

TEST(UpdateResponse, RedirectsAwayFromHttps) {
    struct Case {
        std::string line;
        bool off;
    };
    // True only for a Location header whose value has a scheme other than https. The header name
    // may be in any case, with spaces before the colon or at the start of the line, as wget shows
    // it. Relative and scheme-relative targets, a colon after a slash, an empty value and other
    // header names all give false.
    std::vector<Case> cases{
        {"Location: http://quorvane.com/a", true},
        {"  Location: http://quorvane.com/a", true},  // as wget shows it
        {"location:HTTP://x", true},
        {"LOCATION :  ftp://x", true},
        {"Location: javascript:x", true},
        {"Location: https://quorvane.com/a", false},
        {"Location: HTTPS://quorvane.com/a", false},
        {"Location: /relative", false},
        {"Location: //host/path", false},
        {"Location: a/b:c", false},
        {"Location:", false},
        {"Content-Location: http://x", false},
        {"Locations: http://x", false},
        {"X: Location: http://x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(redirects_off_https(c.line), c.off) << c.line;
}

TEST(UpdateResponse, ErrorTextKeepsItsEndAndWholeLines) {
    std::vector<std::string> lines;
    // Pieces may split lines anywhere: the callback gets each whole line without its newline, and
    // finish hands over a last line that has none.
    ErrorText text([&](std::string_view line) { lines.emplace_back(line); });
    text.add("first li");
    text.add("ne\nsecond\n");
    text.add("third");
    text.finish();
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second", "third"}));

    // The callback is empty here. Forty chunks of 1000 bytes make 40000 bytes, yet text() keeps a
    // tail of 16 to 32 KiB that still ends with the last whole chunk, so the newest output
    // survives.
    ErrorText big({});
    std::string chunk(1000, 'x');
    chunk.back() = '\n';
    for (int i = 0; i < 40; ++i) big.add(chunk);
    EXPECT_LE(big.text().size(), 32u * 1024);
    EXPECT_GE(big.text().size(), 16u * 1024);
    EXPECT_TRUE(big.text().ends_with(chunk));
}

TEST(UpdateResponse, WhyADownloaderFailed) {
    struct Case {
        Downloader downloader;
        std::string text;
        std::optional<int> code;
        std::string message;
    };
    // The cases show curl's own "curl: (N)" line kept as it is. wget's indented response lines and
    // blank lines are dropped, along with a trailing \r, and what is left is prefixed "wget: ".
    // With no text the message falls back to the exit code, and a missing code reads as stopped.
    std::vector<Case> cases{
        {Downloader::curl, "curl: (6) Could not resolve host: quorvane.com\n", 6,
         "curl: (6) Could not resolve host: quorvane.com"},
        {Downloader::wget, "  HTTP/1.1 200 OK\nfailed: Connection refused.\r\n\n  \n", 4,
         "wget: failed: Connection refused."},
        {Downloader::curl, "no newline at the end", 1, "curl: no newline at the end"},
        {Downloader::wget, "", 4, "wget failed (4)"},
        {Downloader::curl, "\n \n", std::nullopt, "curl failed (stopped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(downloader_failure(c.downloader, c.text, c.code), c.message);

    // In wget's indented response lines, the 404 that followed the 302 is reported. When the last
    // head is a 200, or there is no status line at all, nothing is reported.
    EXPECT_EQ(refused_status_in("  HTTP/1.1 302 Found\n  Location: /x\n  HTTP/1.1 404 Not Found\nERROR 404\n"), 404);
    EXPECT_EQ(refused_status_in("  HTTP/1.1 302 Found\n  HTTP/1.1 200 OK\n"), std::nullopt);
    EXPECT_EQ(refused_status_in("failed: Connection refused.\n"), std::nullopt);
}

TEST(UpdateResponse, FixedArguments) {
    // The address always comes after "--", so one that starts with a dash, like "-x" below, cannot
    // be taken as an option. curl is held to https for the first request and for every redirect.
    EXPECT_EQ(downloader_arguments(Downloader::curl, "https://quorvane.com/f", "Agent/1"),
              (std::vector<std::string>{"--disable", "--silent", "--show-error", "--location", "--include",
                                        "--suppress-connect-headers", "--max-redirs", "10", "--connect-timeout", "15",
                                        "--speed-limit", "1", "--speed-time", "30", "--proto", "=https",
                                        "--proto-redir", "=https", "--user-agent", "Agent/1", "--",
                                        "https://quorvane.com/f"}));
    EXPECT_EQ(downloader_arguments(Downloader::wget, "-x", "Agent/1"),
              (std::vector<std::string>{"--no-config", "--no-verbose", "--server-response", "--save-headers",
                                        "--output-document=-", "--max-redirect=10", "--timeout=30", "--tries=1",
                                        "--user-agent=Agent/1", "--", "-x"}));
}

// Stand-in downloaders: shell scripts in a folder that is all of PATH.
class Fetch : public ::testing::Test {
protected:
    Scratch scratch;
    // PATH is read when the fixture is built, before SetUp replaces it, and TearDown puts it back.
    // If PATH was unset, it comes back as an empty string rather than unset.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        // PATH becomes only scratch/bin, so fetch can find nothing but the scripts written by
        // tool(). A test that writes none sees no downloader at all.
        std::filesystem::create_directories(scratch / "bin");
        ::setenv("PATH", (scratch / "bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

    // Writes a /bin/sh script under the downloader's name. A mode such as 0644 leaves it present
    // but not runnable.
    void tool(const std::string& name, const std::string& body, mode_t mode = 0755) {
        std::string path = scratch / ("bin/" + name);
        write_bytes(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), mode);
    }
    base::Result<void> fetch_into(Received& received, std::string address = "https://quorvane.com/f") {
        FetchSink sink = received.sink();
        return fetch(address, "Agent/1", sink);
    }
};

TEST_F(Fetch, CurlWithItsArgumentsAndNoShell) {
    tool("curl", fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\n"
                             "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello'\n",
                             scratch / "args"));
    Received received;
    // The space, ";" and "$(x)" in the address would be split or expanded by a shell. Matching the
    // recorded arguments line for line shows the address reached curl as one untouched argument.
    auto done = fetch_into(received, "https://quorvane.com/a b;$(x)");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(received.body, "hello");
    EXPECT_EQ(received.length, 5u);
    // Built from downloader_arguments, so the test checks that fetch passes exactly that list.
    std::string expected;
    for (const auto& a : downloader_arguments(Downloader::curl, "https://quorvane.com/a b;$(x)", "Agent/1"))
        expected += a + "\n";
    EXPECT_EQ(read_bytes(scratch / "args"), expected);
}

TEST_F(Fetch, WgetWhenCurlIsMissing) {
    // Only wget is on PATH, so fetch must fall back to it. wget's bare newlines end the head.
    tool("wget", "printf 'HTTP/1.1 200 OK\\n\\nfrom wget'\n");
    Received received;
    ASSERT_TRUE(fetch_into(received));
    EXPECT_EQ(received.body, "from wget");
}

TEST_F(Fetch, Failures) {
    struct Case {
        std::string name;
        // An empty script text means that tool is absent. The same holds for wget.
        std::string curl;  // empty: none
        std::string wget;
        std::string message;
        mode_t mode = 0755;
    };
    // The cases show the order of precedence: a missing or unrunnable tool, then a cut-short body
    // over a non-zero exit, then a refused status over curl's exit code. An http redirect stops
    // wget even while it is still writing forever.
    std::vector<Case> cases{
        {"neither", "", "", "neither curl nor wget is installed, which download it"},
        {"not runnable", "exit 0\n", "", "curl cannot be run: Permission denied (os error 13)", 0644},
        {"its own words", "echo 'curl: (6) Could not resolve host: quorvane.com' >&2\nexit 6\n", "",
         "curl: (6) Could not resolve host: quorvane.com"},
        {"silent", "exit 3\n", "", "curl failed (3)"},
        {"killed", "kill -KILL $$\n", "", "curl failed (stopped)"},
        {"nothing said", "exit 0\n", "", "curl cannot be read"},
        {"a redirect it did not follow", "printf 'HTTP/1.1 302 Found\\r\\nLocation: /x\\r\\n\\r\\n'\n", "",
         "the server answered 302"},
        {"cut short before its failure", "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: 9\\r\\n\\r\\nab'\nexit 18\n", "",
         "the answer was cut short"},
        {"wget refused", "", "printf '  HTTP/1.1 404 Not Found\\nERROR 404: Not Found.\\n' >&2\nexit 8\n",
         "the server answered 404"},
        // Stopped at once: without the kill these would never end.
        {"wget sent to http", "",
         "printf '  HTTP/1.1 302 Found\\n  Location: http://quorvane.com/f\\n' >&2\n"
         "printf 'HTTP/1.1 200 OK\\n\\n'\nwhile :; do printf 'xxxxxxxxxxxxxxxx'; done\n",
         "the server sent the request elsewhere than over https"},
    };
    for (const auto& c : cases) {
        // Both scripts are removed each time, so every case starts with only its own tools.
        // Removing a missing file returns false and does not throw.
        std::filesystem::remove(scratch / "bin/curl");
        std::filesystem::remove(scratch / "bin/wget");
        if (!c.curl.empty()) tool("curl", c.curl, c.mode);
        if (!c.wget.empty()) tool("wget", c.wget, c.mode);
        Received received;
        auto done = fetch_into(received);
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().message, c.message) << c.name;
    }
}

TEST_F(Fetch, TheSinksFailureStopsTheDownloader) {
    tool("curl", "printf 'HTTP/1.1 200 OK\\r\\n\\r\\n'\nwhile :; do printf 'xxxxxxxxxxxxxxxx'; done\n");
    uint64_t taken = 0;
    // start is left empty. piece fails once more than 1000000 bytes have arrived, and fetch must
    // hand that message back unchanged.
    FetchSink sink{.start = {}, .piece = [&](std::string_view bytes) -> base::Result<void> {
                       taken += bytes.size();
                       if (taken > 1000000) return base::fail("the answer is too large");
                       return {};
                   }};
    auto done = fetch("https://quorvane.com/f", "Agent/1", sink);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "the answer is too large");
}

}  // namespace
}  // namespace updates
