// Settings export and import end to end: one test user exports startup
// disks, folders on disks, templates, the app's preferences and the save
// interval; another takes them over on the same daemon, with the paths in
// the first user's home moved to their own. An archive that is damaged,
// hostile or from a newer program is refused with nothing changed.
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;
using nlohmann::json;

// The mount folders the daemon gives each test user's disks. A disk named Build made by vtest2 is
// expected at /run/media/vtest2/Build, and the redirect links are expected to point into that
// folder.
const std::string own_media_1 = "/run/media/vtest1";
const std::string own_media_2 = "/run/media/vtest2";

// The settings folder the tests read after an import: redirects.json, templates.json and the app's
// own settings.json.
std::string settings_of(const e2e::User& user) { return user.home + "/.config/quorvane-memvane"; }
std::string in_home(const e2e::User& user, const std::string& rest) { return user.home + "/" + rest; }
// The success line printed on standard output: a check mark, a space, the message and a newline.
// Expected output with several outcomes is built by joining done() lines in the order they are
// printed.
std::string done(const std::string& message) { return "\u2714 " + message + "\n"; }

// Uses lstat, so a symlink counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The error_code overload does not throw. A missing path or a non-link gives an empty string, so a
// failed EXPECT_EQ shows a value instead of ending the test.
std::string link_of(const std::string& path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

using e2e::as_user;

// An unreadable file gives a null json. Because parse runs with exceptions off, text that is not
// JSON gives a discarded value. Either way a comparison fails instead of aborting the test.
json json_file(const std::string& path) {
    auto text = e2e::read_file(path);
    if (!text) return json();
    return json::parse(*text, nullptr, false);
}

// Gives `user` a copy of an archive's text in their home.
std::string hand_over(const e2e::User& user, const std::string& text, const std::string& name = "settings.json") {
    // The test process writes the file and then chowns it to the user. The import then reads a
    // file in the user's home that belongs to that user.
    std::string path = in_home(user, name);
    EXPECT_TRUE(e2e::write_file(path, text));
    EXPECT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
    return path;
}

// What an import may change, to compare before and after a refused one.
struct Footprint {
    // What the daemon reports for the user, plus the names in their home and in their settings
    // folder. A refused import must leave all three equal.
    Status status;
    std::vector<std::string> home;
    std::vector<std::string> settings;
    // The defaulted comparison checks all three members.
    bool operator==(const Footprint&) const = default;
};

// Disk usage and memory are zeroed because they change by themselves between two status calls.
// Without this, a before-and-after comparison could differ even when the refused import changed
// nothing.
Footprint footprint(const e2e::User& user) {
    Footprint out{e2e::status_of(user), e2e::names_in(user.home), e2e::names_in(settings_of(user))};
    for (Disk& disk : out.status.disks) disk.used = 0;
    out.status.memory = {};
    return out;
}

class Settings : public ::testing::Test {
protected:
    // Each test needs the daemon up. If ensure() fails, the test stops before any request is made.
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    // Every test leaves no disk, no startup disk, the usual interval and
    // nothing in the homes.
    void TearDown() override {
        // All users share the daemon, so each test's state is undone here. Every disk is removed,
        // each user's interval goes back to 10 minutes (the value the empty export expects as
        // saveMinutes), and each home is emptied so later home listings start blank.
        e2e::remove_every_disk();
        for (const e2e::User* user : {&vtest1, &vtest2}) e2e::ask(*user, request::SaveInterval{10});
        for (const e2e::User* user : {&vtest1, &vtest2})
            for (const std::string& name : e2e::names_in(user->home))
                std::filesystem::remove_all(user->home + "/" + name);
    }

    // vtest1's setup: a startup disk filled from a seed in the home, npm
    // and a folder of the home on it, a template, the app's preferences
    // and an interval of 30 minutes.
    void set_up_first_user() {
        // The seed must exist before create reads it. ~/obj is the home folder the second redirect
        // puts onto the disk.
        as_user(vtest1, "mkdir -p ~/seed ~/obj ~/.config/quorvane-memvane && echo hello > ~/seed/greeting");
        // One startup disk with a seed and two redirects: a known target, npm, and a folder in the
        // home. The export test expects each of these in the archive.
        auto run = e2e::volimo(vtest1, {"create", "-n", "Build", "-s", "16M", "--access", "me", "--startup",
                                        "--seed", in_home(vtest1, "seed"), "--redirect", "npm,~/obj"});
        ASSERT_EQ(run.status, 0) << run.err;
        run = e2e::volimo(vtest1, {"template", "save", "Build", "Work"});
        ASSERT_EQ(run.status, 0) << run.err;
        Status status = e2e::status_of(vtest1);
        ASSERT_EQ(status.disks.size(), 1u);
        // The disk's key goes into diskOrder with an unknown path and a number. The export is
        // expected to keep only the entry that names a disk, written as the name "Build".
        std::string key = status.disks[0].key;
        ASSERT_FALSE(key.empty());
        // The export is expected to drop window and keep theme.
        json preferences = {{"theme", "dark"}, {"window", {{"width", 800}}}, {"diskOrder", {key, "/nowhere", 7}}};
        // The dump contains no single quote, so it passes through the single-quoted shell argument
        // unchanged.
        as_user(vtest1, fmt::format("printf '%s' '{}' > ~/.config/quorvane-memvane/settings.json", preferences.dump()));
        ASSERT_EQ(e2e::code_of_answer(e2e::ask(vtest1, request::SaveInterval{30})), "done");
    }
};

TEST_F(Settings, ExportedByOneUserTakenOverByAnother) {
    ASSERT_NO_FATAL_FAILURE(set_up_first_user());
    // Taken before the export, so exportedAt, in seconds since the epoch, must be no smaller.
    uint64_t before = static_cast<uint64_t>(::time(nullptr));
    auto run = e2e::volimo(vtest1, {"settings", "export", "out/settings.json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The counts follow from the setup: one startup disk, two redirects (npm and ~/obj) and one
    // template.
    EXPECT_EQ(run.out, done("Saved 1 startup disks, 2 folders on disks, 1 templates and the app's preferences to "
                            "out/settings.json"));
    EXPECT_EQ(run.err, "");

    const std::string exported_path = in_home(vtest1, "out/settings.json");
    auto text = e2e::read_file(exported_path);
    ASSERT_TRUE(text);
    // Checks the raw text: version must be the first member, with two-space indentation.
    EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"exportedAt\": ")) << *text;
    json archive = json::parse(*text);
    EXPECT_GE(archive["exportedAt"].get<uint64_t>(), before);
    EXPECT_EQ(archive["homeFolder"], vtest1.home);
    // The size 16777216 is the 16M given to -s (16 × 1048576). The seed is kept as the absolute
    // path in vtest1's home.
    EXPECT_EQ(archive["startupDisks"], json::parse(fmt::format(
                                           R"([{{"name": "Build", "size": 16777216, "access": "me",
                                                 "seed": "{}/seed", "copies": 2}}])",
                                           vtest1.home)));
    EXPECT_EQ(archive["redirects"],
              json::parse(fmt::format(R"([{{"diskName": "Build", "target": {{"kind": "known", "value": "npm"}}}},
                                          {{"diskName": "Build", "target": {{"kind": "folder", "value": "{}/obj"}}}}])",
                                      vtest1.home)));
    ASSERT_EQ(archive["templates"].size(), 1u);
    EXPECT_EQ(archive["templates"][0]["title"], "Work");
    EXPECT_EQ(archive["templates"][0]["spec"]["seed"], vtest1.home + "/seed");
    // The window fits one screen and stays; the disk order names disks.
    EXPECT_EQ(archive["preferences"], json::parse(R"({"diskOrder": ["Build"], "theme": "dark"})"));
    EXPECT_EQ(archive["saveMinutes"], 30);

    // vtest2 has the folders the redirects need, a seed of their own and
    // preferences of their own.
    as_user(vtest2, "mkdir -p ~/seed ~/obj ~/.npm/_cacache ~/.config/quorvane-memvane && echo mine > ~/seed/own && "
                    "echo cached > ~/.npm/_cacache/entry && "
                    "printf '%s' '{\"window\": {\"width\": 1024}, \"theme\": \"light\", \"font\": 12}' "
                    "> ~/.config/quorvane-memvane/settings.json");
    // vtest1's exported text goes to vtest2 unchanged. Its homeFolder is vtest1's home, so every
    // path under that home must be moved to vtest2's home on import.
    std::string path = hand_over(vtest2, *text);
    // The first round makes the disk and moves the folders. The second must find all of it in
    // place and print only the first line. The same checks run after both rounds.
    for (int round = 0; round < 2; ++round) {
        run = e2e::volimo(vtest2, {"settings", "import", "settings.json"});
        ASSERT_EQ(run.status, 0) << run.err;
        // Each disk made and folder moved is told; the second round makes none.
        std::string moved = round == 0 ? done("Made Build at " + own_media_2 + "/Build: 16 MB") +
                                             done("npm is on Build now") + done("~/obj is on Build now")
                                       : "";
        EXPECT_EQ(run.out, done("Took over the settings in settings.json; the app takes its preferences when it "
                                "starts next") + moved);
        EXPECT_EQ(run.err, "");

        // The second round finds everything there and changes nothing.
        Status status = e2e::status_of(vtest2);
        ASSERT_EQ(status.startup.size(), 1u);
        EXPECT_EQ(status.startup[0].spec.seed, vtest2.home + "/seed");
        EXPECT_EQ(status.startup[0].spec.access, Access::me);
        // vtest1's Build is still listed too, so vtest2's disk is picked out by owner.
        ASSERT_EQ(status.disks.size(), 2u);  // vtest1's and vtest2's
        const Disk* made = nullptr;
        for (const Disk& disk : status.disks)
            if (disk.owner == vtest2.uid) made = &disk;
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->mount_point, own_media_2 + "/Build");
        EXPECT_TRUE(made->startup);
        // The new disk was filled from vtest2's own seed (the file "own"), not from vtest1's
        // greeting.
        EXPECT_EQ(e2e::read_file(own_media_2 + "/Build/own"), "mine\n");
        EXPECT_FALSE(exists(own_media_2 + "/Build/greeting"));

        // For npm, ~/.npm/_cacache becomes a link to npm-cache on the disk. The cache that was
        // there is kept beside it under the .memvane-original suffix, with its entry intact.
        EXPECT_EQ(link_of(in_home(vtest2, ".npm/_cacache")), own_media_2 + "/Build/npm-cache");
        EXPECT_EQ(e2e::read_file(in_home(vtest2, ".npm/_cacache.memvane-original/entry")), "cached\n");
        EXPECT_EQ(link_of(in_home(vtest2, "obj")), own_media_2 + "/Build/obj");
        json list = json_file(settings_of(vtest2) + "/redirects.json");
        // Still two entries after the second round, so a repeated import adds no duplicates.
        ASSERT_EQ(list["redirects"].size(), 2u) << list;

        json templates = json_file(settings_of(vtest2) + "/templates.json");
        ASSERT_EQ(templates["templates"].size(), 1u) << templates;
        EXPECT_EQ(templates["templates"][0]["title"], "Work");
        EXPECT_EQ(templates["templates"][0]["spec"]["seed"], vtest2.home + "/seed");
        // Index 1 is the folder redirect, rewritten to vtest2's home.
        EXPECT_EQ(templates["templates"][0]["redirects"][1]["value"], vtest2.home + "/obj");

        // The app's own members stay; the disk order names vtest2's disk by key.
        EXPECT_EQ(json_file(settings_of(vtest2) + "/settings.json"),
                  json::parse(fmt::format(R"({{"diskOrder": ["{}"], "font": 12, "theme": "dark",
                                               "window": {{"width": 1024}}}})",
                                          made->key)));
        EXPECT_EQ(status.save_minutes, 30u);
    }
    // The first user's setup is untouched.
    Status first = e2e::status_of(vtest1);
    // Importing into vtest2 must leave vtest1's startup disk and ~/obj link as they were.
    ASSERT_EQ(first.startup.size(), 1u);
    EXPECT_EQ(first.startup[0].spec.seed, vtest1.home + "/seed");
    EXPECT_EQ(link_of(in_home(vtest1, "obj")), own_media_1 + "/Build/obj");
    EXPECT_EQ(path, in_home(vtest2, "settings.json"));
}

TEST_F(Settings, AnEmptySetupExportsEmptyListsAndNullPreferences) {
    // vtest2 has no disks, templates or settings folder here, because TearDown emptied everything.
    auto run = e2e::volimo(vtest2, {"settings", "export", "empty.json"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, done("Saved 0 startup disks, 0 folders on disks, 0 templates and the app's preferences to "
                            "empty.json"));
    json archive = json_file(in_home(vtest2, "empty.json"));
    EXPECT_EQ(archive["startupDisks"], json::array());
    EXPECT_EQ(archive["redirects"], json::array());
    EXPECT_EQ(archive["templates"], json::array());
    EXPECT_TRUE(archive["preferences"].is_null());
    // 10 is the interval TearDown restores.
    EXPECT_EQ(archive["saveMinutes"], 10);
    // Nothing of the settings folder was made by exporting.
    EXPECT_FALSE(exists(settings_of(vtest2)));

    // A file that cannot be written: its name as typed and the system's text.
    as_user(vtest2, "touch ~/plain");
    // ~/plain is a regular file, so plain/x.json cannot be made. The error shows the name as
    // typed, relative to the home, followed by the system's text for errno 20.
    run = e2e::volimo(vtest2, {"settings", "export", "plain/x.json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: plain/x.json: Not a directory (os error 20)\n");
}

TEST_F(Settings, ProblemsAreToldAfterTheRestIsTakenOver) {
    as_user(vtest2, "mkdir -p ~/obj");
    // A startup disk named in lower case. The archive's Build and the redirect for BUILD check
    // that disk names match regardless of case.
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-n", "build", "-s", "16M", "--access", "me", "--startup"}).status, 0);
    // Each entry is meant to hit one outcome. Its paths are under a home other than vtest2's, so
    // they are moved to vtest2's home. Inner's folder then does not exist, and the other entries
    // exercise bad names, a built-in template title, a missing disk, an app path that climbs out
    // of ~/.config, and an interval that is not accepted.
    json archive = {
        {"version", 1},
        {"homeFolder", "/home/ann"},
        {"startupDisks",
         {{{"name", "Build"}, {"size", 16777216}, {"access", "me"}, {"copies", 2}},
          {{"name", "Inner"}, {"size", 16777216}, {"access", "me"}, {"folder", "/home/ann/in/inner"}, {"copies", 2}},
          {{"name", "bad/name"}, {"size", 16777216}, {"access", "me"}, {"copies", 2}}}},
        {"redirects",
         {{{"diskName", "BUILD"}, {"target", {{"kind", "folder"}, {"value", "/home/ann/obj"}}}},
          {{"diskName", "Nope"}, {"target", {{"kind", "known"}, {"value", "pip"}}}},
          {{"diskName", "build"}, {"target", {{"kind", "app"}, {"value", "../../.ssh"}}}},
          {{"diskName", "build"}, {"target", {{"kind", "known"}, {"value", "yarn"}}}}}},
        {"templates",
         {{{"title", "browsers"}, {"spec", {{"name", "B"}, {"size", 1048576}}}},
          {{"title", "Mine"}, {"spec", {{"name", "M"}, {"size", 1048576}}}}}},
        {"preferences", {{"diskOrder", {"build", "Nope"}}}},
        {"saveMinutes", 15},
    };
    hand_over(vtest2, archive.dump());
    auto run = e2e::volimo(vtest2, {"settings", "import", "settings.json"});
    // The exit status is 1 even though parts were taken over. Successes go to standard output, and
    // each problem goes to standard error as a line starting with "!".
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, done("Took over the settings in settings.json; the app takes its preferences when it starts "
                            "next") + done("~/obj is on build now"));
    // Inner's folder was moved to vtest2's home, where it does not exist.
    EXPECT_EQ(run.err,
              "! Inner: there is no such folder\n"
              "! bad/name: a name cannot have \"/\" or control characters, or be \".\" or \"..\"\n"
              "! the template browsers: \"browsers\" is a built-in template: choose another name\n"
              "! no disk of yours is Nope here: pip was not put on it\n"
              "! there is no app \"../../.ssh\" in ~/.config\n"
              "! how often files are saved: files are not saved every 15 minutes\n");
    // What could be taken over was: Build is left out (build is there), the
    // folder went onto build, the template Mine and the preferences.
    Status status = e2e::status_of(vtest2);
    ASSERT_EQ(status.startup.size(), 1u);
    EXPECT_EQ(status.startup[0].spec.name, "build");
    EXPECT_EQ(link_of(in_home(vtest2, "obj")), own_media_2 + "/build/obj");
    // The yarn redirect onto build leaves nothing at ~/.cache/yarn.
    EXPECT_FALSE(exists(in_home(vtest2, ".cache/yarn")));
    json templates = json_file(settings_of(vtest2) + "/templates.json");
    ASSERT_EQ(templates["templates"].size(), 1u);
    EXPECT_EQ(templates["templates"][0]["title"], "Mine");
    // Only build stays in diskOrder, written as its key; Nope names no disk of vtest2's and is
    // dropped.
    EXPECT_EQ(json_file(settings_of(vtest2) + "/settings.json"),
              json::parse(fmt::format(R"({{"diskOrder": ["{}"]}})", status.disks[0].key)));
    // 15 is refused, so the interval TearDown set stays.
    EXPECT_EQ(status.save_minutes, 10u);
}

TEST_F(Settings, DamagedHostileOrNewerArchivesChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(set_up_first_user());
    ASSERT_EQ(e2e::volimo(vtest1, {"settings", "export", "good.json"}).status, 0);
    std::string good = *e2e::read_file(in_home(vtest1, "good.json"));
    as_user(vtest2, "mkdir -p ~/obj ~/.config/quorvane-memvane && echo '{\"theme\": \"light\"}' > "
                    "~/.config/quorvane-memvane/settings.json");
    // Taken once; every case below must leave exactly this.
    Footprint before = footprint(vtest2);
    const std::string damaged = "volimo: settings.json does not hold Memvane settings, or it is damaged\n";
    struct Case {
        std::string what;
        std::string text;
        std::string err;
    };
    json newer = json::parse(good);
    newer["version"] = 2;
    std::string repeated = good;
    // Inserts a second saveMinutes member in front of the existing one, so the text holds the key
    // twice; the case expects it to be refused.
    repeated.replace(repeated.find("\"saveMinutes\""), 0, "\"saveMinutes\": 5,\n  ");
    std::string wrong_target = good;
    // 5 is the length of "npm" with its quotes. The value that replaces it climbs out of the home
    // and is not a known target.
    wrong_target.replace(wrong_target.find("\"npm\""), 5, "\"../../../etc\"");
    // Each case must print nothing on standard output and the given error on standard error. The
    // last case, "too long", is 17 MiB of spaces followed by valid JSON, so it is refused for its
    // size and not its content.
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() / 2), damaged},
        {"no JSON", "\x7f" "ELF\x02\x01", damaged},
        {"an array", "[" + good + "]", damaged},
        {"a key twice", repeated, damaged},
        {"an unknown target", wrong_target, damaged},
        {"nested too deep", "{\"preferences\": " + std::string(100000, '[') + std::string(100000, ']') + "}", damaged},
        {"a startup disk without a size", R"({"version": 1, "startupDisks": [{"name": "X"}]})", damaged},
        {"too long", std::string(17 * 1024 * 1024, ' ') + good, damaged},
        {"newer", newer.dump(2), "volimo: these settings come from a newer version of Memvane: update this one first\n"},
    };
    for (const Case& item : cases) {
        hand_over(vtest2, item.text);
        auto run = e2e::volimo(vtest2, {"settings", "import", "settings.json"});
        EXPECT_EQ(run.status, 1) << item.what;
        EXPECT_EQ(run.out, "") << item.what;
        EXPECT_EQ(run.err, item.err) << item.what;
        ::unlink(in_home(vtest2, "settings.json").c_str());
        EXPECT_EQ(footprint(vtest2), before) << item.what;
    }
    // A missing file and a directory are refused with the name as typed and the system's text.
    auto run = e2e::volimo(vtest2, {"settings", "import", "missing.json"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: missing.json: No such file or directory (os error 2)\n");
    run = e2e::volimo(vtest2, {"settings", "import", "."});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: .: Is a directory (os error 21)\n");
    EXPECT_EQ(footprint(vtest2), before);
    // vtest2's own preferences must still hold exactly what the shell wrote, including the
    // trailing newline from echo.
    EXPECT_EQ(e2e::read_file(settings_of(vtest2) + "/settings.json"), "{\"theme\": \"light\"}\n");
}

}  // namespace

E2E_MAIN()
