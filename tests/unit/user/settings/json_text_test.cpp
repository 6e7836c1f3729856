// The bounded reading of settings texts: nesting counted outside strings,
// and files read up to a limit, pipes included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "user/settings/json_text.h"

namespace {

// One row: a text and the greatest depth of brackets and braces expected in it.
struct Nesting {
    std::string text;
    size_t depth;
};

// Brackets inside strings are not counted, and a backslash escapes the next byte. So "\\\"" keeps
// the string open, while "\\\\" closes it before the quote and lets the arrays after it count.
// Closers without openers never take the depth below zero, so "]]]][" gives 1.
TEST(SettingsJsonText, NestingIsCountedOutsideStrings) {
    const Nesting cases[] = {
        {"1", 0},
        {"[]", 1},
        {"{\"a\": [{}, [[]]]}", 4},
        {"[\"[[[[\"]", 1},
        {"[\"\\\"[[[\"]", 1},
        {"[\"\\\\\", [[]]]", 3},
        {"]]]][", 1},
        {std::string(1000, '['), 65},  // counting stops past the limit
    };
    for (const Nesting& nesting : cases) EXPECT_EQ(user::json_nesting(nesting.text), nesting.depth) << nesting.text;
}

// In strict mode a repeated key is refused at any depth. Otherwise the last value wins. The same
// key in two different objects is fine. Only one leading byte order mark is skipped, so a second
// one is refused.
TEST(SettingsJsonText, StrictParsingRefusesARepeatedKey) {
    EXPECT_FALSE(user::parse_settings_json(R"({"a": {"b": 1, "b": 2}})", true));
    EXPECT_EQ(*user::parse_settings_json(R"({"a": {"b": 1, "b": 2}})", false), nlohmann::json::parse(R"({"a": {"b": 2}})"));
    EXPECT_TRUE(user::parse_settings_json(R"({"a": {"b": 1}, "c": {"b": 2}})", true));
    EXPECT_FALSE(user::parse_settings_json("\xEF\xBB\xBF\xEF\xBB\xBF{}", false));
}

// Each test gets its own fresh folder under /tmp, removed afterwards with everything in it.
class BoundedFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/volimo-bounded-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string folder;
};

// A file exactly as long as the limit is read whole without too_long, and a limit one byte shorter
// sets the flag. Failures carry the system error code: ENOENT for a missing file, EISDIR for a
// folder.
TEST_F(BoundedFile, ReadUpToTheLimit) {
    std::string file = folder + "/a.json";
    std::ofstream(file) << "0123456789";
    EXPECT_EQ(user::read_bounded_file(file, 10)->text, "0123456789");
    EXPECT_FALSE(user::read_bounded_file(file, 10)->too_long);
    EXPECT_TRUE(user::read_bounded_file(file, 9)->too_long);

    auto missing = user::read_bounded_file(folder + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    auto folder_itself = user::read_bounded_file(folder);
    ASSERT_FALSE(folder_itself);
    EXPECT_EQ(folder_itself.error().code, EISDIR);
}

// A pipe has no size to check in advance, so it is read to end of file. The writes block once the
// pipe buffer fills, so they run on a thread while the read drains them, and closing the write end
// ends the read.
TEST_F(BoundedFile, APipeIsReadToItsEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
        std::string chunk(100000, 'x');
        for (int i = 0; i < 5; ++i) (void)!::write(ends[1], chunk.data(), chunk.size());
        ::close(ends[1]);
    });
    auto read = user::read_bounded_file(fmt::format("/proc/self/fd/{}", ends[0]));
    // The writer is joined before the read end closes, so its writes never hit a closed pipe.
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text.size(), 500000u);
}

}  // namespace
