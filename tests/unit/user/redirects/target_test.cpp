// Targets as typed, named, shown and stored.
#include <gtest/gtest.h>

#include "base/path_components.h"
#include "user/redirects/candidates.h"
#include "user/redirects/target.h"

namespace {

using user::KnownFolder;
using user::RedirectTarget;

struct ParseCase {
    std::string word;
    std::string current;
    RedirectTarget expected;
};

// Derived from the table: known names, "tmp" and "temp" match in any case once white space around
// them is trimmed. The "app:" prefix also matches in any case, and the app name after it is
// trimmed but keeps its inner spaces and its case. A leading "~" expands to HOME. Any other word
// is a folder, joined to the current folder when relative and then normalised. Leading ".." steps
// climb from the current folder and stop at "/", so "../../../../obj" from "/home/ann/src" gives
// "/obj". A ".." after a name stays as written.
TEST(RedirectTarget, ParseTable) {
    // "~" words expand against HOME, so it is set first. The overwrite flag 1 replaces any value
    // the test run inherited.
    setenv("HOME", "/home/ann", 1);
    // An empty current folder leaves a relative word relative. Words only close to a known name,
    // such as "npm-cache", fall through to being folders.
    const std::vector<ParseCase> cases = {
        {"npm", "/x", RedirectTarget::of_known(KnownFolder::npm)},
        {"  NPM\t", "/x", RedirectTarget::of_known(KnownFolder::npm)},
        {"nuget-http", "/x", RedirectTarget::of_known(KnownFolder::nuget_http)},
        {"Firefox", "/x", RedirectTarget::of_known(KnownFolder::firefox)},
        {"tmp", "/x", RedirectTarget::of_temp()},
        {" TEMP ", "/x", RedirectTarget::of_temp()},
        {"app:Code", "/x", RedirectTarget::of_app("Code")},
        {"APP:  Code - Insiders ", "/x", RedirectTarget::of_app("Code - Insiders")},
        {"app:", "/x", RedirectTarget::of_app("")},
        {"~", "/x", RedirectTarget::of_folder("/home/ann")},
        {"~/", "/x", RedirectTarget::of_folder("/home/ann")},
        {"~/obj//out/", "/x", RedirectTarget::of_folder("/home/ann/obj/out")},
        {"~//obj", "/x", RedirectTarget::of_folder("/home/ann/obj")},
        {"obj", "/home/ann/src", RedirectTarget::of_folder("/home/ann/src/obj")},
        {"./obj/./x", "/home/ann/src", RedirectTarget::of_folder("/home/ann/src/obj/x")},
        {"../obj", "/home/ann/src", RedirectTarget::of_folder("/home/ann/obj")},
        {"../../../../obj", "/home/ann/src", RedirectTarget::of_folder("/obj")},
        {"a/../b", "/w", RedirectTarget::of_folder("/w/a/../b")},
        {"/var//cache/./x/", "/w", RedirectTarget::of_folder("/var/cache/x")},
        {"obj", "", RedirectTarget::of_folder("obj")},
        {"npm-cache", "/w", RedirectTarget::of_folder("/w/npm-cache")},
        // A folder is taken from the whole word: white space belongs to it.
        {" obj", "/w", RedirectTarget::of_folder("/w/ obj")},
        {"a,b", "/w", RedirectTarget::of_folder("/w/a,b")},
    };
    // The failure message prints name_form of what came back, so a wrong kind shows at once, for
    // example an "app:" prefix where a folder was expected.
    for (const ParseCase& c : cases) {
        RedirectTarget got = user::parse_target(c.word, c.current);
        EXPECT_EQ(got, c.expected) << "word \"" << c.word << "\" got " << user::name_form(got);
    }
}

// name_form is the plain identifying text. shown_form shortens a folder at or below the home
// folder to "~/…", and shows the home folder itself as "~/". The match is by whole components, so
// "/home/anna/obj" is not shortened against "/home/ann". A home of "/" shortens nothing.
TEST(RedirectTarget, NameAndShownForms) {
    struct Case {
        RedirectTarget target;
        std::string home;
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {RedirectTarget::of_known(KnownFolder::nuget_http), "/home/ann", "nuget-http", "nuget-http"},
        {RedirectTarget::of_app("Code"), "/home/ann", "app:Code", "app:Code"},
        {RedirectTarget::of_temp(), "/home/ann", "temp", "temp"},
        {RedirectTarget::of_folder("/home/ann/obj"), "/home/ann", "/home/ann/obj", "~/obj"},
        {RedirectTarget::of_folder("/home/ann"), "/home/ann", "/home/ann", "~/"},
        {RedirectTarget::of_folder("/home/anna/obj"), "/home/ann", "/home/anna/obj", "/home/anna/obj"},
        {RedirectTarget::of_folder("/srv/obj"), "/", "/srv/obj", "/srv/obj"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(user::name_form(c.target), c.name);
        EXPECT_EQ(user::shown_form(c.target, c.home), c.shown) << c.name;
    }
}

// Equality ignores the value of a temp target, as the leftover text shows. App names compare
// case-sensitively, and two targets with the same value but different kinds are never equal.
TEST(RedirectTarget, SameTargetCompares) {
    EXPECT_EQ(RedirectTarget::of_temp(), RedirectTarget::of_temp());
    RedirectTarget temp_with_value = RedirectTarget::of_temp();
    temp_with_value.value = "left over";
    EXPECT_EQ(temp_with_value, RedirectTarget::of_temp());
    EXPECT_NE(RedirectTarget::of_known(KnownFolder::npm), RedirectTarget::of_known(KnownFolder::yarn));
    EXPECT_NE(RedirectTarget::of_app("npm"), RedirectTarget::of_folder("npm"));
    EXPECT_NE(RedirectTarget::of_app("Code"), RedirectTarget::of_app("code"));
}

// The stored spelling of a known folder differs from its typed name: "nugethttp" is stored,
// against "nuget-http" as typed. Temp is written without a value member.
TEST(RedirectTarget, JsonRoundTripAndRefusals) {
    const std::vector<std::pair<RedirectTarget, std::string>> cases = {
        {RedirectTarget::of_known(KnownFolder::nuget_http), R"({"kind":"known","value":"nugethttp"})"},
        {RedirectTarget::of_app("Code"), R"({"kind":"app","value":"Code"})"},
        {RedirectTarget::of_temp(), R"({"kind":"temp"})"},
        {RedirectTarget::of_folder("/srv/x"), R"({"kind":"folder","value":"/srv/x"})"},
    };
    for (const auto& [target, text] : cases) {
        EXPECT_EQ(user::to_json(target).dump(), text);
        // read_json fills an existing target and reports success as a bool, so a
        // default-constructed target is passed in.
        RedirectTarget back;
        ASSERT_TRUE(user::read_json(nlohmann::json::parse(text), back)) << text;
        EXPECT_EQ(back, target) << text;
    }
    // Each of these is refused: the typed spelling of a known name, an app without a value, a
    // missing kind, an unknown kind, a value that is not a string, and a top level that is not an
    // object.
    for (const char* bad : {R"({"kind":"known","value":"nuget-http"})", R"({"kind":"app"})", R"({"value":"x"})",
                            R"({"kind":"disk","value":"x"})", R"({"kind":"folder","value":3})", R"([])"}) {
        RedirectTarget out;
        EXPECT_FALSE(user::read_json(nlohmann::json::parse(bad), out)) << bad;
    }
}

// Folder-based known folders use XDG_CACHE_HOME only when it is absolute. A relative XDG_DATA_HOME
// is ignored, so the data home falls back to HOME/.local/share. CARGO_HOME overrides the cargo
// default, and npm stays under HOME whatever the cache variable says.
TEST(RedirectTarget, KnownFoldersFollowTheEnvironment) {
    setenv("HOME", "/home/ann", 1);
    setenv("XDG_CACHE_HOME", "/c", 1);
    setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: the default
    setenv("CARGO_HOME", "/opt/cargo", 1);
    EXPECT_EQ(user::known_folder_path(KnownFolder::npm), "/home/ann/.npm/_cacache");
    EXPECT_EQ(user::known_folder_path(KnownFolder::yarn), "/c/yarn");
    EXPECT_EQ(user::known_folder_path(KnownFolder::firefox), "/c/mozilla/firefox");
    EXPECT_EQ(user::known_folder_path(KnownFolder::nuget_http), "/home/ann/.local/share/NuGet/http-cache");
    EXPECT_EQ(user::known_folder_path(KnownFolder::cargo), "/opt/cargo/registry");
    // Without CARGO_HOME the path falls back to HOME/.cargo.
    unsetenv("CARGO_HOME");
    EXPECT_EQ(user::known_folder_path(KnownFolder::cargo), "/home/ann/.cargo/registry");
    // These are removed so that later tests see the plain defaults.
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_DATA_HOME");
    // There are 12 entries, and entry i holds enum value i, so the list order matches the enum
    // numbering.
    ASSERT_EQ(user::known_folders().size(), 12u);
    for (size_t i = 0; i < user::known_folders().size(); ++i)
        EXPECT_EQ(static_cast<size_t>(user::known_folders()[i].value), i);
}

// A folder target gives candidates only for an absolute path that is already normalised and is not
// "/". Its name is the last component, with a backslash also splitting components, so "/a/b\\c"
// gives "c". A trailing backslash leaves no name, so "folder" is used in its place. A path with
// "..", a relative path and an empty path are all refused with the path quoted.
TEST(RedirectCandidates, FolderTargetsNeedAFullPath) {
    struct Case {
        std::string path;
        std::string name;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"/srv/obj", "obj"}, {"/a/b\\c", "c"}, {"/a/b\\", "folder"}, {"/", ""},
        {"obj", ""},         {"/a/../b", ""},  {"", ""},
    };
    for (const Case& c : cases) {
        auto got = user::candidates_of(RedirectTarget::of_folder(c.path));
        // An empty expected name marks a refused case.
        if (c.name.empty()) {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().message, "\"" + c.path + "\" is not a full path to a folder");
        } else {
            ASSERT_TRUE(got) << c.path << ": " << got.error().message;
            ASSERT_EQ(got->size(), 1u);
            EXPECT_EQ(got->front().name, c.name);
            EXPECT_EQ(got->front().folder, c.path);
        }
    }
    // A temp target never gives candidates here. The refusal tells the user to choose a folder
    // instead.
    auto temp = user::candidates_of(RedirectTarget::of_temp());
    ASSERT_FALSE(temp);
    EXPECT_EQ(temp.error().message,
              "on Linux each program finds its temporary folder in TMPDIR: put a folder on the disk instead");
}

// free_base keeps a base name that is already used on the same mount point from being used again,
// counting up from "-2". Names used on other disks do not count.
TEST(RedirectCandidates, FreeBaseCountsUpOnTheSameDiskOnly) {
    protocol::Disk disk;
    disk.mount_point = "/run/media/ann/Build";
    // Builds a folder redirect from the mount point, an empty key, the folder as both target and
    // path, no optional value, and the name on the disk.
    auto entry = [](std::string mount, std::string path, std::string on_disk) {
        return user::Redirect{mount, "", RedirectTarget::of_folder(path), path, std::nullopt, on_disk};
    };
    std::vector<user::Redirect> entries = {
        entry("/run/media/ann/Build", "/a/obj", "obj"),
        entry("/run/media/ann/Other", "/c/out", "out"),
    };
    RedirectTarget next = RedirectTarget::of_folder("/b/obj");
    // "obj" is already used on Build by "/a/obj", so the first free name is "obj-2".
    EXPECT_EQ(user::free_base(entries, disk, next, "obj"), "obj-2");
    EXPECT_EQ(user::free_base(entries, disk, next, "out"), "out");  // taken on another disk only
    entries.push_back(entry("/run/media/ann/Build", "/b/obj", "obj-2"));
    // With both "obj" and "obj-2" taken on Build, the count goes on to "obj-3".
    EXPECT_EQ(user::free_base(entries, disk, RedirectTarget::of_folder("/c/obj"), "obj"), "obj-3");
    // An app's folders share one base; a later folder with that name counts on.
    entries.push_back({"/run/media/ann/Build", "", RedirectTarget::of_app("Code"), "/h/.config/Code/Cache", std::nullopt,
                       "code-cache/Cache"});
    // The app entry's name on the disk, "code-cache/Cache", reserves its first component
    // "code-cache" as a base. A folder asking for that base therefore gets "code-cache-2".
    EXPECT_EQ(user::free_base(entries, disk, RedirectTarget::of_folder("/x/code-cache"), "code-cache"), "code-cache-2");

    std::vector<user::Candidate> candidates = {{"/h/Code/Cache", "code-cache/Cache"}, {"/h/Code/GPUCache", "code-cache/GPUCache"}};
    // rebase replaces the first component of every candidate name with the new base and keeps the
    // rest.
    user::rebase(candidates, "code-cache-2");
    EXPECT_EQ(candidates[0].name, "code-cache-2/Cache");
    EXPECT_EQ(candidates[1].name, "code-cache-2/GPUCache");
    // app_slug lowercases the name and turns each space into "-", so " - " becomes "---".
    EXPECT_EQ(user::app_slug("Code - Insiders"), "code---insiders");
}

// normalise_path drops "." and empty components but keeps "..". path_within compares normalised
// components, so "/ab" is not within "/a", "/" contains every absolute path, and a relative path
// is never within an absolute one. paths_overlap holds when either path contains the other.
// last_component ignores a trailing slash.
TEST(PathComponents, Table) {
    EXPECT_EQ(base::normalise_path("//a/./b//"), "/a/b");
    EXPECT_EQ(base::normalise_path("a/../b"), "a/../b");
    EXPECT_EQ(base::normalise_path("/"), "/");
    EXPECT_TRUE(base::path_within("/a/b", "/a"));
    EXPECT_TRUE(base::path_within("/a/b/", "/a//b"));
    EXPECT_FALSE(base::path_within("/ab", "/a"));
    EXPECT_TRUE(base::path_within("/anything", "/"));
    EXPECT_FALSE(base::path_within("a", "/a"));
    EXPECT_TRUE(base::paths_overlap("/a", "/a/b/c"));
    EXPECT_FALSE(base::paths_overlap("/a/b", "/a/c"));
    EXPECT_EQ(base::last_component("/a/b/"), "b");
}

}  // namespace
