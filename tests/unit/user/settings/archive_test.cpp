// The settings archive as text: written in its fixed shape, read back the
// same, and refused whole when it is damaged, hostile or from a newer program.
#include <gtest/gtest.h>

#include <string>

#include "user/settings/archive.h"

namespace {

using user::ArchiveRefusal;
using user::RedirectTarget;

// Every member gets a value that is not the default, so a round trip checks how each one is
// written and read.
user::SettingsArchive full_archive() {
    user::SettingsArchive archive;
    archive.version = 1;
    archive.exported_at = 1765500000;
    archive.home_folder = "/home/ann";
    protocol::DiskSpec build{"Build", 2147483648, protocol::Access::me, "/home/ann/build", {"obj"},
                             "/home/ann/seed", true, 3};
    // The second disk gives only a name and a size and leaves the rest at their defaults.
    archive.startup_disks = {build, protocol::DiskSpec{"Cache", 1073741824}};
    archive.redirects = {{"Build", RedirectTarget::of_known(user::KnownFolder::npm)},
                         {"Cache", RedirectTarget::of_folder("/home/ann/.cache/thing")},
                         {"Cache", RedirectTarget::of_app("Code")}};
    user::Template value;
    value.title = "Work";
    value.spec = protocol::DiskSpec{"Work", 8388608, protocol::Access::all};
    value.startup = true;
    value.redirects = {RedirectTarget::of_known(user::KnownFolder::pip)};
    archive.templates = {value};
    // The keys are given out of byte order and nested, so that the test can check the writer sorts
    // them at every level.
    archive.preferences = nlohmann::json::parse(R"({"zeta": 1, "Alpha": {"b": [1, 2], "a": null}, "diskOrder": ["Build"]})");
    archive.save_minutes = 30;
    return archive;
}

// The text has two-space indentation, members in a fixed order, empty lists written as [], absent
// preferences as null, and a final newline.
TEST(SettingsArchive, AnEmptyArchiveHasEveryMemberInOrder) {
    user::SettingsArchive archive;
    archive.version = 1;
    archive.exported_at = 7;
    archive.home_folder = "/home/ann";
    archive.save_minutes = 10;
    EXPECT_EQ(user::settings_archive_text(archive), R"({
  "version": 1,
  "exportedAt": 7,
  "homeFolder": "/home/ann",
  "startupDisks": [],
  "redirects": [],
  "templates": [],
  "preferences": null,
  "saveMinutes": 10
}
)");
}

// The archive read back from the written text must equal the original in every member.
TEST(SettingsArchive, ReadsBackWhatItWrote) {
    user::SettingsArchive archive = full_archive();
    std::string text = user::settings_archive_text(archive);
    auto back = user::parse_settings_archive(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, archive);
    // The preferences' keys in byte order at every level; a redirect is the
    // disk's name, then the target.
    EXPECT_NE(text.find(R"("preferences": {
    "Alpha": {
      "a": null,
      "b": [)"),
              std::string::npos)
        << text;
    // Byte order puts "diskOrder" before "zeta". Uppercase letters sort before all lowercase ones,
    // which is why "Alpha" comes first above.
    EXPECT_LT(text.find("\"diskOrder\""), text.find("\"zeta\""));
    EXPECT_NE(text.find(R"({
      "diskName": "Build",
      "target": {
        "kind": "known",
        "value": "npm"
      }
    })"),
              std::string::npos)
        << text;
}

// Unknown members are skipped whatever their shape. A missing member reads as an empty string or
// list, as null preferences, or as no save interval.
TEST(SettingsArchive, MissingMembersReadAsEmpty) {
    auto archive = user::parse_settings_archive(R"({"version": 1, "unknown": [1, {"x": 2}]})");
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(archive->version, 1u);
    EXPECT_EQ(archive->home_folder, "");
    EXPECT_TRUE(archive->startup_disks.empty() && archive->redirects.empty() && archive->templates.empty());
    EXPECT_TRUE(archive->preferences.is_null());
    EXPECT_FALSE(archive->save_minutes.has_value());
    // A leading byte order mark, as some editors write one, is skipped.
    EXPECT_TRUE(user::parse_settings_archive("\xEF\xBB\xBF{\"saveMinutes\": 5}").has_value());
}

struct Refused {
    std::string text;
    ArchiveRefusal why;
};

// Everything but a version above 1 is refused as damaged. That covers empty or non-JSON text, a
// top level that is not an object, text after the object, a negative or string version, and a
// repeated key at any level. It also covers a member of the wrong type, a disk, redirect or
// template lacking a required member, an unknown access, kind or known name, a fraction of a
// minute, bytes that are not valid UTF-8, an embedded NUL, and nesting past the limit.
TEST(SettingsArchive, RefusedTexts) {
    // With the outer object this makes 66 levels, past the 64 that the next test keeps.
    std::string deep = std::string(65, '[') + std::string(65, ']');
    // 4294967296 is one past the largest 32-bit value, yet it still reads as newer, not as
    // damaged.
    const Refused cases[] = {
        {"", ArchiveRefusal::damaged},
        {"not json", ArchiveRefusal::damaged},
        {"[1, 2]", ArchiveRefusal::damaged},
        {"null", ArchiveRefusal::damaged},
        {R"({"version": 1} x)", ArchiveRefusal::damaged},
        {R"({"version": -1})", ArchiveRefusal::damaged},
        {R"({"version": 4294967296})", ArchiveRefusal::newer},
        {R"({"version": "1"})", ArchiveRefusal::damaged},
        {R"({"version": 1, "version": 1})", ArchiveRefusal::damaged},
        {R"({"homeFolder": null})", ArchiveRefusal::damaged},
        {R"({"homeFolder": 3})", ArchiveRefusal::damaged},
        {R"({"startupDisks": {}})", ArchiveRefusal::damaged},
        {R"({"startupDisks": [{"name": "A"}]})", ArchiveRefusal::damaged},
        {R"({"startupDisks": [{"name": "A", "size": 1, "access": "everyone"}]})", ArchiveRefusal::damaged},
        {R"({"redirects": [{"diskName": "A"}]})", ArchiveRefusal::damaged},
        {R"({"redirects": [{"target": {"kind": "temp"}}]})", ArchiveRefusal::damaged},
        {R"({"redirects": [{"diskName": "A", "target": {"kind": "known", "value": "rm -rf"}}]})",
         ArchiveRefusal::damaged},
        {R"({"redirects": [{"diskName": "A", "target": {"kind": "link", "value": "/"}}]})", ArchiveRefusal::damaged},
        {R"({"templates": [{"title": "T"}]})", ArchiveRefusal::damaged},
        {R"({"templates": [{"spec": {"name": "A", "size": 1}}]})", ArchiveRefusal::damaged},
        {R"({"saveMinutes": 1.5})", ArchiveRefusal::damaged},
        {R"({"exportedAt": true})", ArchiveRefusal::damaged},
        {R"({"preferences": {"a": 1, "a": 2}})", ArchiveRefusal::damaged},
        {"{\"homeFolder\": \"\xff\"}", ArchiveRefusal::damaged},
        {std::string("{\"homeFolder\": \"a\0b\"}", 21), ArchiveRefusal::damaged},
        {"{\"preferences\": " + deep + "}", ArchiveRefusal::damaged},
        {R"({"version": 2})", ArchiveRefusal::newer},
        // A newer program may have changed the rest: its version is told,
        // not a damage.
        {R"({"version": 3, "startupDisks": "a new shape"})", ArchiveRefusal::newer},
    };
    // Every case must fail, and with its own reason, so a newer archive is never reported as
    // damaged.
    for (const Refused& refused : cases) {
        auto archive = user::parse_settings_archive(refused.text);
        ASSERT_FALSE(archive.has_value()) << refused.text;
        EXPECT_EQ(archive.error(), refused.why) << refused.text;
    }
}

TEST(SettingsArchive, NestingUpToTheLimitIsKept) {
    // The outer object plus 63 arrays makes 64 levels, which is still read. Writing it back adds
    // no depth, so the text reads again.
    std::string nested = std::string(63, '[') + "\"x\"" + std::string(63, ']');
    auto archive = user::parse_settings_archive("{\"preferences\": " + nested + "}");
    ASSERT_TRUE(archive.has_value());
    EXPECT_TRUE(user::parse_settings_archive(user::settings_archive_text(*archive)).has_value());
}

}  // namespace
