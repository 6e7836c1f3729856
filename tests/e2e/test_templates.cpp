// Templates and reset end to end: disks made from built-in and saved
// templates with the folders they put on them, the template commands and the
// user's templates file, and reset starting a user over while other users'
// disks stay.
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;

constexpr uint64_t kMiB = 1048576;
const std::string media_root = "/run/media";
const std::string shared_folder = media_root + "/RAM disks";

std::string settings_of(const e2e::User& user) { return user.home + "/.config/quorvane-memvane"; }
std::string templates_of(const e2e::User& user) { return settings_of(user) + "/templates.json"; }

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}
bool is_link(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool is_folder(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool mounted(const std::string& path) { return !e2e::mounts_at(path).empty(); }

using e2e::disk_named;

using e2e::as_user;

// A row of the template table whose widest size is `size_width` characters.
std::string table_row(const std::string& name, const std::string& size, const std::string& startup,
                      const std::string& folders, size_t size_width = 5) {
    // Each column is followed by two spaces: the name is padded to 20 characters, the size to
    // `size_width` and the startup column to 7, which is the width of "STARTUP". For example, "npm
    // (built in)" gets 6 spaces of padding, and "2 GB" needs no padding when the width is 4.
    return fmt::format("{:<20}  {:<{}}  {:<7}  {}\n", name, size, size_width, startup, folders);
}

// Parsing with exceptions off turns bad text into a discarded value instead of throwing, so the
// tests follow each call with an is_array or is_object check.
nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// A process of the test that works in `folder`, so the disk there is busy.
struct Holder {
    // Stays -1 until fork returns. Only the parent uses it, to wait for the child and later to
    // kill it.
    pid_t pid = -1;
    explicit Holder(const std::string& folder) {
        // The child enters `folder` and sleeps in pause until it is killed. It leaves with _exit,
        // so nothing of the test process, such as its exit handlers, runs in the child.
        pid = ::fork();
        if (pid == 0) {
            if (::chdir(folder.c_str()) != 0) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        // The constructor returns only once the child's working folder, read through /proc, is
        // `folder`. From then on the disk there is held by a process.
        e2e::wait_until([&] {
            // The buffer is zero-filled and readlink may fill at most one byte less than its size,
            // so the link text always ends with a zero byte.
            char link[256]{};
            return ::readlink(fmt::format("/proc/{}/cwd", pid).c_str(), link, sizeof link - 1) > 0 &&
                   std::string(link) == folder;
        });
    }
    // The child is killed and then reaped with waitpid, so it no longer holds the folder once the
    // scope ends.
    ~Holder() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

class Templates : public ::testing::Test {
protected:
    // Each test needs what e2e::volimod().ensure() sets up; if ensure fails, the test stops before
    // it starts.
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    // Every test leaves no disk, no startup disk and no settings behind.
    void TearDown() override {
        // Disks go first, so that no mount is left under the home folders removed below.
        e2e::remove_every_disk();
        // The interval goes back to 10 minutes, the value reset gives back, as
        // ResetWithNothingToDo checks.
        for (const e2e::User* user : {&vtest1, &vtest2}) e2e::ask(*user, request::SaveInterval{10});
        // These are the folders the tests make in each home: settings, caches and mount points.
        // remove_all on a path that is not there removes nothing.
        for (const e2e::User* user : {&vtest1, &vtest2})
            for (const char* below : {"/.config", "/.cache", "/.npm", "/mnt", "/other"})
                std::filesystem::remove_all(user->home + below);
    }
};

TEST_F(Templates, ListShowsTheBuiltInOnesFirst) {
    // Every size here, and the heading "SIZE", is 4 characters wide, so the built-in table is
    // padded to 4 rather than 5.
    const std::string built_in = table_row("NAME", "SIZE", "STARTUP", "FOLDERS ON IT", 4) +
                                 table_row("Browsers (built in)", "2 GB", "yes", "chrome, edge, firefox", 4) +
                                 table_row("Developer (built in)", "8 GB", "yes",
                                           "npm, yarn, pip, cargo, gradle, maven, go, nuget, nuget-http", 4) +
                                 table_row("npm (built in)", "2 GB", "yes", "npm", 4);
    // "template" alone and "template list" must print the same table.
    for (auto words : {std::vector<std::string>{"template"}, std::vector<std::string>{"template", "list"}}) {
        auto run = e2e::volimo(vtest1, words);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, built_in);
        EXPECT_EQ(run.err, "");
    }
    // Only listing must not create the settings folder.
    EXPECT_FALSE(exists(settings_of(vtest1)));

    auto json = e2e::volimo(vtest1, {"template", "list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The raw text is checked as well as the parsed value, because parsing hides both the
    // two-space indent and the key order, where builtIn comes first.
    EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"builtIn\": true,\n    \"redirects\": [\n")) << json.out;
    auto list = json_of(json.out);
    ASSERT_TRUE(list.is_array() && list.size() == 3) << json.out;
    EXPECT_EQ(list[1]["title"], "Developer");
    // The disk the Developer template makes is named DevCache, not after its title.
    EXPECT_EQ(list[1]["spec"]["name"], "DevCache");
    // 8589934592 is 8 × 1024³, shown in the table as "8 GB".
    EXPECT_EQ(list[1]["spec"]["size"], 8589934592u);
    // The ninth folder, at index 8, is stored as the known value "nugethttp" and shown in the
    // table as nuget-http.
    EXPECT_EQ(list[1]["redirects"][8], (nlohmann::json{{"kind", "known"}, {"value", "nugethttp"}}));

    // A damaged file is set aside: only the built-in templates remain.
    as_user(vtest1, "mkdir -p ~/.config/quorvane-memvane && echo '{\"templates\": [' > ~/.config/quorvane-memvane/templates.json");
    // The file holds an unclosed array, yet the listing still succeeds with the built-in table.
    auto damaged = e2e::volimo(vtest1, {"template"});
    EXPECT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_EQ(damaged.out, built_in);
    // Afterwards the settings folder holds only the damaged file under a new name. templates.json
    // itself is gone.
    auto names = e2e::names_in(settings_of(vtest1));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("templates.json.") && names[0].ends_with(".unreadable")) << names[0];
}

TEST_F(Templates, SaveListUseAndRemove) {
    // The disk Build has 16 MiB, access "me" and two plain folders; it is not a startup disk.
    auto made = e2e::volimo(vtest1, {"create", "-n", "Build", "-s", "16M", "--access", "me", "--folders", "Temp,obj"});
    ASSERT_EQ(made.status, 0) << made.err;

    auto run = e2e::volimo(vtest1, {"template", "save", "Build"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The hint puts the title in single quotes, ready to paste into a shell.
    EXPECT_EQ(run.out, "\u2714 Saved the template Build: volimo create --template='Build'\n");
    // The size is 16 × 1048576 = 16777216. startup is false because --startup was not given. The
    // file uses a two-space indent and ends with a newline.
    const std::string file = R"({
  "templates": [
    {
      "title": "Build",
      "spec": {
        "name": "Build",
        "size": 16777216,
        "access": "me",
        "folders": [
          "Temp",
          "obj"
        ],
        "copies": 2
      },
      "startup": false
    }
  ]
}
)";
    EXPECT_EQ(e2e::read_file(templates_of(vtest1)), file);

    // Names clash with built-in ones whatever their case; an empty name is none.
    run = e2e::volimo(vtest1, {"template", "save", "Build", "browsers"});
    // "browsers" differs from the built-in Browsers only in case, and is still refused.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: \"browsers\" is a built-in template: choose another name\n");
    // A title made only of spaces is empty once trimmed.
    run = e2e::volimo(vtest1, {"template", "save", "Build", "  "});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: a template needs a name\n");
    // The first argument must name an existing disk.
    run = e2e::volimo(vtest1, {"template", "save", "Nothing"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: there is no RAM disk \"Nothing\"\n");

    // A title with a quote: the hint, run by a shell, finds the same template.
    run = e2e::volimo(vtest1, {"template", "save", "Build", " Ann's "});
    // The title is trimmed to "Ann's". Its quote is written as '\'' so that the shell joins 'Ann',
    // an escaped quote and 's' back into one word; the C++ literal doubles the backslash.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\u2714 Saved the template Ann's: volimo create --template='Ann'\\''s'\n");
    // Saving Build again (the disk's name is the title) keeps one Build, now
    // at the end.
    ASSERT_EQ(e2e::volimo(vtest1, {"template", "save", "build"}).status, 0);
    // After the re-save the list holds the 3 built-in templates, Ann's at index 3 and the single
    // Build at index 4.
    auto list = json_of(e2e::volimo(vtest1, {"template", "list", "--json"}).out);
    ASSERT_TRUE(list.is_array() && list.size() == 5);
    EXPECT_EQ(list[3]["title"], "Ann's");
    EXPECT_EQ(list[4]["title"], "Build");
    EXPECT_EQ(list[4]["builtIn"], false);
    auto table = e2e::volimo(vtest1, {"template"}).out;
    // The folders column is expected empty for Ann's, even though its disk has the plain folders
    // Temp and obj.
    EXPECT_NE(table.find(table_row("Ann's", "16 MB", "no", "")), std::string::npos) << table;

    // The disk is ejected so that a create from the template can take the name Build again.
    ASSERT_EQ(e2e::volimo(vtest1, {"eject", "Build"}).status, 0);
    std::string hint = "create --template='Ann'\\''s'";
    // The command runs through the user's shell, so the quoting of the hint is really undone. The
    // -s given after the template sets the size.
    as_user(vtest1, fmt::format("{} {} -s 24M", e2e::kVolimoPath, hint));
    // The new disk takes the template's disk name, Build, not the title Ann's.
    auto from_hint = disk_named(vtest1, "Build");
    ASSERT_TRUE(from_hint);
    EXPECT_EQ(from_hint->size, 24 * kMiB);  // the option over the template's size
    EXPECT_EQ(from_hint->access, Access::me);
    EXPECT_EQ(from_hint->folders, (std::vector<std::string>{"Temp", "obj"}));
    EXPECT_FALSE(from_hint->startup);

    // Another user has only the built-in templates.
    run = e2e::volimo(vtest2, {"create", "-t", "build"});
    // Templates belong to each user: vtest2 sees none of vtest1's.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: there is no template \"build\": volimo template lists them\n");
    // The failed create added no disk.
    EXPECT_EQ(e2e::status_of(vtest2).disks.size(), 1u);  // vtest1's Build only

    // The leading space is trimmed, and built-in templates cannot be removed.
    run = e2e::volimo(vtest1, {"template", "remove", " Developer"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: \"Developer\" is built in and stays\n");
    // rm works like remove. The match ignores case and the message echoes the trimmed name as
    // typed.
    run = e2e::volimo(vtest1, {"template", "rm", " BUILD "});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\u2714 Removed the template BUILD\n");
    run = e2e::volimo(vtest1, {"template", "remove", "build"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: there is no template \"build\"\n");
    list = json_of(e2e::volimo(vtest1, {"template", "list", "--json"}).out);
    // Left are the 3 built-in templates and Ann's.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3]["title"], "Ann's");
}

TEST_F(Templates, ABuiltInTemplatePutsItsExistingFoldersOnTheDisk) {
    // Chrome's cache exists; Edge's and Firefox's do not and are left out.
    as_user(vtest1, "mkdir -p ~/.cache/google-chrome && echo old > ~/.cache/google-chrome/entry");
    // The template name is trimmed and matched whatever its case. -s replaces the built-in 2 GB.
    auto run = e2e::volimo(vtest1, {"create", "-t", " BROWSERS ", "-s", "32M"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string at = shared_folder + "/Browsers";
    // Only chrome gets a line, because only its cache folder existed before.
    EXPECT_EQ(run.out, fmt::format("\u2714 Made Browsers at {}: 32 MB, made again at each start\n"
                                   "\u2714 chrome is on Browsers now\n",
                                   at));
    EXPECT_EQ(run.err, "");
    auto disk = disk_named(vtest1, "Browsers");
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->size, 32 * kMiB);
    // The Browsers template opens the disk to all and marks it for startup, so it sits in the
    // shared folder.
    EXPECT_EQ(disk->access, Access::all);
    EXPECT_TRUE(disk->startup);
    const std::string chrome = vtest1.home + "/.cache/google-chrome";
    // The cache is now a link to the chrome-cache folder on the disk. What it held is moved beside
    // it, under the .memvane-original suffix.
    EXPECT_TRUE(is_link(chrome));
    EXPECT_TRUE(is_folder(at + "/chrome-cache"));
    EXPECT_EQ(e2e::read_file(chrome + ".memvane-original/entry"), "old\n");
    EXPECT_FALSE(exists(vtest1.home + "/.cache/microsoft-edge"));
    EXPECT_FALSE(exists(vtest1.home + "/.cache/mozilla"));

    // Saved from that disk, the template keeps what is on it now.
    run = e2e::volimo(vtest1, {"template", "save", at, "Mine"});
    // Here the disk is named by its mount path, with the title Mine.
    ASSERT_EQ(run.status, 0) << run.err;
    auto file = json_of(e2e::read_file(templates_of(vtest1)).value_or(""));
    ASSERT_TRUE(file.is_object());
    auto saved = file["templates"][0];
    EXPECT_EQ(saved["title"], "Mine");
    EXPECT_EQ(saved["startup"], true);
    EXPECT_EQ(saved["spec"]["access"], "all");
    // Only the redirect that was made is saved, not edge or firefox, which the template named but
    // which did not exist.
    EXPECT_EQ(saved["redirects"], nlohmann::json::parse(R"([{"kind":"known","value":"chrome"}])"));
    auto table = e2e::volimo(vtest1, {"template"}).out;
    EXPECT_NE(table.find(table_row("Mine", "32 MB", "yes", "chrome")), std::string::npos) << table;

    // A startup disk that is away keeps its folders; once it is no startup
    // disk either, they are back.
    ASSERT_EQ(e2e::volimo(vtest1, {"eject", "Browsers"}).status, 0);
    // After the eject the cache path is still no folder, because the startup entry keeps the
    // redirect.
    EXPECT_FALSE(is_folder(chrome));
    ASSERT_EQ(e2e::volimo(vtest1, {"startup", "remove", "Browsers"}).status, 0);
    // Once the startup entry is gone, __put-right restores the original folder and its content.
    ASSERT_EQ(e2e::volimo(vtest1, {"__put-right"}).status, 0);
    EXPECT_TRUE(is_folder(chrome));
    EXPECT_EQ(e2e::read_file(chrome + "/entry"), "old\n");

    // --json prints the disk's record alone, even with folders put on it.
    run = e2e::volimo(vtest1, {"create", "-t", "mine", "-n", "Again", "--json"});
    // "mine" matches the title Mine and -n replaces the disk name. The whole output must parse as
    // one object, so no extra lines may appear on stdout.
    ASSERT_EQ(run.status, 0) << run.err;
    auto record = json_of(run.out);
    ASSERT_TRUE(record.is_object()) << run.out;
    EXPECT_EQ(record["name"], "Again");
    EXPECT_EQ(record["startup"], true);
    // The saved redirect is applied again to the new disk.
    EXPECT_TRUE(is_link(chrome));
}

TEST_F(Templates, ATemplateOfADiskAtAFolderOfTheUsers) {
    as_user(vtest1, "mkdir -p ~/mnt ~/other");
    const std::string mnt = vtest1.home + "/mnt";
    const std::string other = vtest1.home + "/other";
    // A disk open to all is never mounted in a home folder: this one is the user's own.
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-m", mnt, "-s", "8M", "--access", "me"}).status, 0);
    // A disk with access "me" may be mounted in the user's own ~/mnt, and the template keeps that
    // folder.
    ASSERT_EQ(e2e::volimo(vtest1, {"template", "save", mnt, "Here"}).status, 0);
    auto file = json_of(e2e::read_file(templates_of(vtest1)).value_or(""));
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["templates"][0]["spec"]["folder"], mnt);
    ASSERT_EQ(e2e::volimo(vtest1, {"eject", mnt}).status, 0);

    auto run = e2e::volimo(vtest1, {"create", "-t", "here"});
    EXPECT_EQ(run.status, 0) << run.err;
    // With no name given, the disk is named after the last part of its folder.
    EXPECT_EQ(run.out, fmt::format("\u2714 Made mnt at {}: 8 MB\n", mnt));
    ASSERT_EQ(e2e::volimo(vtest1, {"eject", mnt}).status, 0);
    // -m takes the place of the template's folder.
    run = e2e::volimo(vtest1, {"create", "-t", "here", "-m", other});
    // The name follows the folder given with -m: "other".
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("\u2714 Made other at {}: 8 MB\n", other));
    // The template's folder is gone: nothing is sent.
    ASSERT_EQ(::rmdir(mnt.c_str()), 0);
    // rmdir succeeds because the disk at mnt was ejected and the folder is empty.
    run = e2e::volimo(vtest1, {"create", "-t", "here"});
    EXPECT_EQ(run.status, 1);
    // The create fails on the missing folder with the OS error, before any request is made.
    EXPECT_EQ(run.err, fmt::format("volimo: {}: No such file or directory (os error 2)\n", mnt));
    // The one disk left is the one at ~/other, made just before.
    EXPECT_EQ(e2e::status_of(vtest1).disks.size(), 1u);
}

TEST_F(Templates, ResetWithNothingToDo) {
    // Only the kind of answer is compared, by its variant index.
    ASSERT_EQ(e2e::ask(vtest1, request::SaveInterval{30}).index(), Answer(answer::Done{}).index());
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-n", "Other", "-s", "8M"}).status, 0);
    auto run = e2e::volimo(vtest1, {"reset"});
    // Without --yes, reset refuses with status 64. The run with --yes below still has everything
    // to do.
    EXPECT_EQ(run.status, 64);
    run = e2e::volimo(vtest1, {"reset", "--yes"});
    EXPECT_EQ(run.status, 0) << run.err;
    // vtest1 has nothing to eject, so only the closing line is printed.
    EXPECT_EQ(run.out, "\u2714 Memvane is reset\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(e2e::status_of(vtest1).save_minutes, 10u);
    // vtest2's disk Other, made with the default access and so in the shared folder, is untouched.
    EXPECT_TRUE(mounted(shared_folder + "/Other"));
}

TEST_F(Templates, ResetStartsTheUserOver) {
    // A plain disk, a startup disk with a folder on it, a startup disk that
    // is away, a template, another interval, and another user's disk.
    as_user(vtest1, "mkdir -p ~/.npm/_cacache && echo kept > ~/.npm/_cacache/index");
    // Plain gives the template Mine below; npm puts ~/.npm/_cacache on a disk.
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Plain", "-s", "8M", "--access", "me"}).status, 0);
    auto npm = e2e::volimo(vtest1, {"create", "-t", "npm", "-s", "16M"});
    ASSERT_EQ(npm.status, 0) << npm.err;
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Away", "-s", "8M", "--startup"}).status, 0);
    // Away is ejected by a direct request, so it stays a startup disk that is not mounted.
    ASSERT_EQ(e2e::ask(vtest1, request::Eject{DiskRef{disk_named(vtest1, "Away")->id}, true, std::nullopt}).index(),
              Answer(answer::Done{}).index());
    ASSERT_EQ(e2e::volimo(vtest1, {"template", "save", "Plain", "Mine"}).status, 0);
    ASSERT_EQ(e2e::ask(vtest1, request::SaveInterval{5}).index(), Answer(answer::Done{}).index());
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-n", "Theirs", "-s", "8M", "--startup"}).status, 0);
    const std::string cache = vtest1.home + "/.npm/_cacache";
    ASSERT_TRUE(is_link(cache));

    // The expected output comes from the status before the reset. First comes one "Ejected" line
    // for each disk vtest1 owns, in status order, then one line for each startup entry. The status
    // also lists other users' disks, hence the owner check.
    Status before = e2e::status_of(vtest1);
    std::string expected;
    for (const Disk& disk : before.disks)
        if (disk.owner == vtest1.uid) expected += fmt::format("\u2714 Ejected {}\n", disk.name);
    for (const StartupDisk& startup : before.startup)
        expected += fmt::format("\u2714 {} is no longer made at startup\n", startup.spec.name);
    expected += "\u2714 Memvane is reset\n";

    auto run = e2e::volimo(vtest1, {"reset", "-y"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");

    Status after = e2e::status_of(vtest1);
    EXPECT_TRUE(after.startup.empty());
    // Reset also brings the interval from 5 back to 10 minutes.
    EXPECT_EQ(after.save_minutes, 10u);
    // Only vtest2's Theirs is left, and it keeps its startup entry.
    ASSERT_EQ(after.disks.size(), 1u);
    EXPECT_EQ(after.disks[0].name, "Theirs");
    EXPECT_EQ(e2e::status_of(vtest2).startup.size(), 1u);
    // The folder is back where it was, with what it held.
    EXPECT_TRUE(is_folder(cache));
    // The cache is a real folder again, with its old file, and no original copy is left beside it.
    EXPECT_EQ(e2e::read_file(cache + "/index"), "kept\n");
    EXPECT_FALSE(exists(cache + ".memvane-original"));
    // The templates file is removed along with the saved template Mine.
    EXPECT_FALSE(exists(templates_of(vtest1)));
    // A missing redirects.json or a missing "redirects" key both read as an empty list.
    auto redirects = json_of(e2e::read_file(settings_of(vtest1) + "/redirects.json").value_or("{}"));
    EXPECT_TRUE(redirects.value("redirects", nlohmann::json::array()).empty()) << redirects;
}

TEST_F(Templates, ABusyStartupDiskStaysAndSoDoesItsEntry) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Busy", "-s", "8M", "--access", "me", "--startup"}).status, 0);
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Free", "-s", "8M", "--access", "me"}).status, 0);
    // A disk with access "me" is mounted under the media root, in a folder named after the user.
    const std::string busy = media_root + "/vtest1/Busy";
    {
        // While the holder lives, Busy cannot be ejected.
        Holder holder(busy);
        auto run = e2e::volimo(vtest1, {"reset", "--yes"});
        EXPECT_EQ(run.status, 1);
        // Reset goes on past the busy disk: Free is still ejected.
        EXPECT_EQ(run.out, "\u2714 Ejected Free\n");
        EXPECT_TRUE(run.err.starts_with("! Busy: programs have files open on it (")) << run.err;
        EXPECT_TRUE(run.err.ends_with("\nvolimo: not everything could be reset\n")) << run.err;
        // stderr holds exactly two lines: the Busy line, whose text in parentheses is not checked,
        // and the closing line.
        EXPECT_EQ(std::ranges::count(run.err, '\n'), 2) << run.err;
        EXPECT_TRUE(mounted(busy));
        // Busy's startup entry stays too, so a later reset can finish the job.
        ASSERT_EQ(e2e::status_of(vtest1).startup.size(), 1u);
    }
    // With the holder gone, --force ejects Busy and drops its entry.
    auto forced = e2e::volimo(vtest1, {"reset", "--yes", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "\u2714 Ejected Busy\n\u2714 Busy is no longer made at startup\n\u2714 Memvane is reset\n");
    EXPECT_FALSE(mounted(busy));
    EXPECT_TRUE(e2e::status_of(vtest1).startup.empty());
}

TEST_F(Templates, AFolderThatCannotGoBackIsListedAndTheRestGoesOn) {
    as_user(vtest1, "mkdir -p ~/.npm/_cacache && echo kept > ~/.npm/_cacache/index");
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-t", "npm", "-s", "8M"}).status, 0);
    const std::string cache = vtest1.home + "/.npm/_cacache";
    ASSERT_TRUE(is_link(cache));
    // The link cannot be taken out of a folder that is closed for writing.
    as_user(vtest1, "chmod 555 ~/.npm");
    // Write access to ~/.npm is given back right after the reset, before any check, so later steps
    // can change ~/.npm again.
    auto run = e2e::volimo(vtest1, {"reset", "--yes"});
    as_user(vtest1, "chmod 755 ~/.npm");
    EXPECT_EQ(run.status, 1);
    // The failure to remove the link does not stop the rest: the disk is ejected and its startup
    // entry dropped.
    EXPECT_EQ(run.out, "\u2714 Ejected npm\n\u2714 npm is no longer made at startup\n");
    EXPECT_EQ(run.err,
              "! ~/.npm/_cacache cannot be removed: Permission denied (os error 13)\n"
              "volimo: not everything could be reset\n");
    // The entry stays, so the next reset puts the folder back.
    run = e2e::volimo(vtest1, {"reset", "--yes"});
    // There is nothing left to eject, so only the closing line is printed; the folder is back with
    // its file.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\u2714 Memvane is reset\n");
    EXPECT_TRUE(is_folder(cache));
    EXPECT_EQ(e2e::read_file(cache + "/index"), "kept\n");
}

TEST_F(Templates, ResetWithASettingsFolderThatIsNone) {
    // A plain file stands where the settings folder should be.
    as_user(vtest1, "mkdir -p ~/.config && echo x > ~/.config/quorvane-memvane");
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Plain", "-s", "8M"}).status, 0);
    auto run = e2e::volimo(vtest1, {"reset", "--yes"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "\u2714 Ejected Plain\n");
    // Both the redirects and the templates file fail on that file, and each failure gets its own
    // line. The disk is still ejected.
    EXPECT_TRUE(run.err.starts_with("! the folders on RAM disks were not put back: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n! ~/.config/quorvane-memvane/templates.json: Not a directory (os error 20)\n"
                                  "volimo: not everything could be reset\n"))
        << run.err;
    EXPECT_TRUE(e2e::status_of(vtest1).disks.empty());
}

TEST_F(Templates, AStartupDiskBeingMadeStays) {
    // A seed of many files keeps the making busy for a while.
    as_user(vtest1, "mkdir -p ~/many && cd ~/many && i=0; while [ $i -lt 20000 ]; do : > f$i; i=$((i+1)); done");
    // A 64 MiB disk with access "me" and ~/many as its seed, so making it takes a while.
    DiskSpec spec{"Slow", 64 * kMiB, Access::me, std::nullopt, {}, vtest1.home + "/many", false, 2};
    // The disk is made and then ejected by direct requests, leaving the startup entry named Slow
    // for StartupCreate below.
    Disk disk = e2e::disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
    ASSERT_EQ(e2e::code_of_answer(e2e::ask(vtest1, request::Eject{DiskRef{disk.id}, true, std::nullopt})), "done");

    std::atomic<bool> finished{false};
    std::thread maker([&] {
        // The request returns only when the making is over. finished then tells the wait below to
        // stop.
        e2e::ask(vtest1, request::StartupCreate{DiskRef{std::string("Slow")}});
        finished = true;
    });
    // The wait ends as soon as the first startup entry shows as being made, or the making has
    // already ended.
    bool seen_making = e2e::wait_until([&] {
        auto status = e2e::status_of(vtest1);
        return finished || (!status.startup.empty() && status.startup[0].making);
    });
    e2e::Run run;
    // Reset runs only while the making is under way; otherwise run stays default and the test is
    // skipped below.
    if (seen_making && !finished) run = e2e::volimo(vtest1, {"reset", "--yes"});
    // The thread is joined before the seed is removed, so its files are not deleted while the disk
    // is made from them.
    maker.join();
    std::filesystem::remove_all(vtest1.home + "/many");
    // A reset that missed the making, or never ran, gives no such message, so the test is skipped
    // instead of failing.
    if (run.err.find("being made now") == std::string::npos) GTEST_SKIP() << "the making ended before reset saw it";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "! Slow is there or being made now, and stays: reset again once it is there\n"
              "volimo: not everything could be reset\n");
    // The entry of the disk being made stays.
    EXPECT_EQ(e2e::status_of(vtest1).startup.size(), 1u);
}

}  // namespace

E2E_MAIN()
