// The app's preferences through export and import: the disk order between
// keys and names, the window left behind, and the file in a scratch folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "user/settings/preferences.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A running disk with its name, mount point, key and owner.
protocol::Disk disk(std::string name, std::string mount_point, std::string key, uint32_t owner) {
    protocol::Disk out;
    out.name = std::move(name);
    out.mount_point = std::move(mount_point);
    out.key = std::move(key);
    out.owner = owner;
    return out;
}

// A startup disk with its spec name, mount point and key.
protocol::StartupDisk startup(std::string name, std::string mount_point, std::string key) {
    protocol::StartupDisk out;
    out.spec.name = std::move(name);
    out.mount_point = std::move(mount_point);
    out.key = std::move(key);
    return out;
}

// User 1000 owns Build and NoKey, and NoKey has no key. Theirs belongs to user 1001. Startup disk
// Away is not among the running disks, and Fresh has no key.
protocol::Status status() {
    protocol::Status out;
    out.you = 1000;
    out.disks = {disk("Build", "/m/Build", "k-build", 1000), disk("Theirs", "/m/Theirs", "k-theirs", 1001),
                 disk("NoKey", "/m/NoKey", "", 1000)};
    out.startup = {startup("Away", "/m/Away", "k-away"), startup("Build", "/m/Build", "k-build"),
                   startup("Fresh", "/m/Fresh", "")};
    return out;
}

struct Rewrite {
    json preferences;
    json rewritten;
};

// On export, each diskOrder entry is a key, or a mount point for a disk without a key, and becomes
// that disk's name. Entries for another user's disk, empty ones, entries that are not strings and
// unknown ones are dropped. Theirs is dropped both by its key and by its mount point. "window" is
// removed. A diskOrder that is not an array is left alone, and preferences that are not an object
// come back unchanged.
TEST(SettingsPreferences, ExportNamesTheDisksAndLeavesTheWindow) {
    const Rewrite cases[] = {
        {json::parse(R"({"diskOrder": ["k-build", "/m/NoKey", "k-away", "/m/Fresh", "k-theirs", "/m/Theirs", "", 3, "gone"],
                         "window": {"x": 1}, "theme": "dark"})"),
         json::parse(R"({"diskOrder": ["Build", "NoKey", "Away", "Fresh"], "theme": "dark"})")},
        {json::parse(R"({"diskOrder": "k-build", "window": 1})"), json::parse(R"({"diskOrder": "k-build"})")},
        {json::parse(R"({"diskOrder": []})"), json::parse(R"({"diskOrder": []})")},
        {json::parse(R"([{"window": 1}])"), json::parse(R"([{"window": 1}])")},
        {json(nullptr), json(nullptr)},
    };
    for (const Rewrite& rewrite : cases)
        EXPECT_EQ(user::exported_preferences(rewrite.preferences, status()), rewrite.rewritten) << rewrite.preferences;
}

// On import, names match this user's disks and startup disks in any case. Each becomes the key, or
// the mount point when there is no key. Another user's disk, unknown names, null and nested arrays
// are dropped. "window" is kept here, and members other than diskOrder pass through unchanged.
TEST(SettingsPreferences, ImportTurnsNamesIntoKeysOrMountPoints) {
    const Rewrite cases[] = {
        {json::parse(R"({"diskOrder": ["build", "NOKEY", "away", "fresh", "Theirs", "Gone", null, ["Build"]],
                         "window": {"x": 1}})"),
         json::parse(R"({"diskOrder": ["k-build", "/m/NoKey", "k-away", "/m/Fresh"], "window": {"x": 1}})")},
        {json::parse(R"({"other": ["Build"]})"), json::parse(R"({"other": ["Build"]})")},
    };
    for (const Rewrite& rewrite : cases)
        EXPECT_EQ(user::imported_preferences(rewrite.preferences, status()), rewrite.rewritten) << rewrite.preferences;
}

// merged_preferences sets each imported member into the current object, replacing members of the
// same key and keeping the rest. When the current value is not an object, the result is the
// imported value alone.
TEST(SettingsPreferences, MembersAreSetIntoAnObjectAndReplaceAnythingElse) {
    json imported = json::parse(R"({"theme": "light", "diskOrder": ["k"]})");
    EXPECT_EQ(user::merged_preferences(json::parse(R"({"theme": "dark", "window": {"w": 800}})"), imported),
              json::parse(R"({"theme": "light", "diskOrder": ["k"], "window": {"w": 800}})"));
    EXPECT_EQ(user::merged_preferences(json(nullptr), imported), imported);
    EXPECT_EQ(user::merged_preferences(json::parse("[1]"), imported), imported);
}

// Pointing XDG_CONFIG_HOME at the scratch folder makes preferences_path resolve inside it. put
// writes the app's file, making its folder first.
class PreferencesFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/volimo-preferences-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        file = folder + "/quorvane-memvane/settings.json";
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(folder);
    }
    void put(const std::string& text) {
        fs::create_directories(folder + "/quorvane-memvane");
        std::ofstream(file) << text;
    }

    std::string folder;
    std::string file;
};

// read_preferences gives null for a missing file, for cut-off JSON and for 100 levels of nesting.
// A leading byte order mark is skipped, and a repeated key is accepted with the last value
// winning.
TEST_F(PreferencesFile, ReadAsJsonOrNull) {
    EXPECT_EQ(user::preferences_path(), file);
    EXPECT_TRUE(user::read_preferences().is_null());
    put("\xEF\xBB\xBF{\"a\": 1, \"a\": 2}");
    EXPECT_EQ(user::read_preferences(), json::parse(R"({"a": 2})"));
    put("{\"a\": ");
    EXPECT_TRUE(user::read_preferences().is_null());
    put(std::string(100, '[') + std::string(100, ']'));
    EXPECT_TRUE(user::read_preferences().is_null());
    // The app's file is only read: a damaged one stays where it is.
    EXPECT_TRUE(fs::exists(file));
}

// The file is written with two-space indentation, sorted keys and a final newline. Next,
// XDG_CONFIG_HOME is pointed at a regular file, so making the folder fails with ENOTDIR, and the
// error is the bare system text with its number.
TEST_F(PreferencesFile, WrittenWhole) {
    ASSERT_TRUE(user::write_preferences(json::parse(R"({"b": 1, "a": [true]})")));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}\n");
    // A file where the folder should be: the system's text, no context.
    ::setenv("XDG_CONFIG_HOME", file.c_str(), 1);
    auto failed = user::write_preferences(json::object());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Not a directory (os error 20)");
}

}  // namespace
