// Folders kept on disks end to end: the user's folders moved aside behind
// links to private folders on a disk, refused where they would clash, put
// back when the disk goes, re-pointed when it moves, and kept safe from
// other users' folders and links.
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

const std::string own_media = "/run/media/vtest1";
const std::string shared_media = "/run/media/RAM disks";

std::string home(const std::string& rest) { return vtest1.home + "/" + rest; }
std::string settings() { return home(".config/quorvane-memvane"); }
std::string list_file() { return settings() + "/redirects.json"; }

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}
bool is_folder(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
std::string link_of(const std::string& path) {
    char buffer[4096];
    ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
    return size < 0 ? std::string() : std::string(buffer, static_cast<size_t>(size));
}

using e2e::as_user;

nlohmann::json entries() {
    auto text = e2e::read_file(list_file());
    if (!text) return nlohmann::json::array();
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("redirects")) return nlohmann::json();
    return json["redirects"];
}

// A table's lines, each split where two or more spaces part its cells.
std::vector<std::vector<std::string>> rows_of(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        std::vector<std::string> cells;
        for (size_t at = 0; at < line.size();) {
            size_t gap = line.find("  ", at);
            if (gap == std::string::npos) gap = line.size();
            cells.push_back(line.substr(at, gap - at));
            at = line.find_first_not_of(' ', gap);
            if (at == std::string::npos) break;
        }
        rows.push_back(cells);
        start = end + 1;
    }
    return rows;
}

std::string done(const std::string& text) { return "\u2714 " + text + "\n"; }

class Redirects : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    // Every test leaves no disk, no startup disk and nothing in the homes.
    void TearDown() override {
        e2e::remove_every_disk();
        for (const e2e::User* user : {&vtest1, &vtest2})
            for (const std::string& name : e2e::names_in(user->home)) std::filesystem::remove_all(user->home + "/" + name);
        std::error_code ignored;
        std::filesystem::remove_all("/tmp/open", ignored);
    }

    // A disk of vtest1's own, at /run/media/vtest1/{name}.
    Disk make(const std::string& name, const std::vector<std::string>& more = {}) {
        std::vector<std::string> words = {"create", "-s", "16M", "-n", name, "--access", "me"};
        words.insert(words.end(), more.begin(), more.end());
        auto run = e2e::volimo(vtest1, words);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const Disk& disk : e2e::status_of(vtest1).disks)
            if (disk.name == name) return disk;
        ADD_FAILURE() << name << " was not made";
        return {};
    }

    e2e::Run volimo(const std::vector<std::string>& words, const std::string& cwd = "") {
        e2e::RunOptions options;
        options.cwd = cwd;
        return e2e::volimo(vtest1, words, options);
    }
};

TEST_F(Redirects, NpmOnADiskAndNowhereElse) {
    Disk work = make("Work");
    make("Other");
    auto run = volimo({"redirect", "add", "Work", "npm"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, done("npm is on Work now"));
    EXPECT_EQ(run.err, "");
    // ~/.npm did not exist: it is made, and the link stands in it.
    EXPECT_TRUE(is_folder(home(".npm")));
    EXPECT_EQ(link_of(home(".npm/_cacache")), own_media + "/Work/npm-cache");
    struct stat st{};
    ASSERT_EQ(::lstat((own_media + "/Work/npm-cache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, vtest1.uid);
    auto list = entries();
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0], nlohmann::json::parse(fmt::format(
                           R"({{"disk":"{}/Work","key":"{}","target":{{"kind":"known","value":"npm"}},)"
                           R"("folder":"{}","onDisk":"npm-cache"}})",
                           own_media, work.key, home(".npm/_cacache"))));
    EXPECT_TRUE(e2e::read_file(list_file())->starts_with("{\n  \"redirects\": [\n    {\n      \"disk\": "));

    // Once per disk, and on one disk only.
    run = volimo({"redirect", "add", "Work", "NPM"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "volimo: npm: npm is on this disk already\n");
    run = volimo({"redirect", "add", "Other", "npm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: npm: npm is on another RAM disk: take it off there first\n");

    run = volimo({"redirect", "list"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("DISK  FOLDER           LEADS TO\n"
                                   "Work  ~/.npm/_cacache  {}/Work/npm-cache\n",
                                   own_media));

    // Taken off: the link goes, nothing was moved aside to come back.
    run = volimo({"redirect", "rm", "Work", "npm"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, done("npm is back where it was"));
    EXPECT_FALSE(exists(home(".npm/_cacache")));
    EXPECT_TRUE(is_folder(home(".npm")));
    run = volimo({"redirect", "remove", "Work", "npm"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: npm: npm is not on this disk\n");
    run = volimo({"redirect"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "No folders of yours are on RAM disks.\n");
}

TEST_F(Redirects, FoldersMovedAsideGetSuffixesAndComeBackOnEject) {
    make("Work");
    as_user(vtest1, "cd ~ && mkdir -p a/obj b/obj src/c/obj && echo one > a/obj/f && echo two > b/obj/f && "
                    "echo three > src/c/obj/f");
    // One word is one folder, a relative one from the working folder.
    auto run = volimo({"redirect", "add", "Work", "~/a/obj", home("b/obj"), "c/obj/"}, home("src"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, done("~/a/obj is on Work now") + done("~/b/obj is on Work now") +
                           done("~/src/c/obj is on Work now"));
    EXPECT_EQ(link_of(home("a/obj")), own_media + "/Work/obj");
    EXPECT_EQ(link_of(home("b/obj")), own_media + "/Work/obj-2");
    EXPECT_EQ(link_of(home("src/c/obj")), own_media + "/Work/obj-3");
    EXPECT_EQ(e2e::read_file(home("a/obj.memvane-original/f")), "one\n");
    EXPECT_FALSE(exists(home("a/obj/f")));  // what the program keeps there starts empty
    auto list = entries();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]["backup"], home("b/obj.memvane-original"));
    EXPECT_EQ(list[2]["target"], nlohmann::json::parse(fmt::format(R"({{"kind":"folder","value":"{}"}})", home("src/c/obj"))));

    // Ejected for good: each folder comes back from where it was set aside.
    run = volimo({"eject", "Work"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (auto [folder, text] : {std::pair{"a/obj", "one\n"}, {"b/obj", "two\n"}, {"src/c/obj", "three\n"}}) {
        EXPECT_TRUE(is_folder(home(folder))) << folder;
        EXPECT_EQ(e2e::read_file(home(folder) + "/f"), text) << folder;
        EXPECT_FALSE(exists(home(folder) + ".memvane-original")) << folder;
    }
    EXPECT_EQ(entries(), nlohmann::json::array());
}

TEST_F(Redirects, FoldersThatMayNotGo) {
    make("Work");
    as_user(vtest1, "cd ~ && mkdir -p d d.memvane-original real && ln -s real l && mkdir -p .config/Empty");
    struct Case {
        std::string word;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"~", "volimo: ~/: ~/ holds Memvane's settings, which stay where they are\n"},
        {"~/.config", "volimo: ~/.config: ~/.config holds Memvane's settings, which stay where they are\n"},
        {own_media + "/Work/x", fmt::format("volimo: {0}/Work/x: {0}/Work/x is on the disk, or the disk is in it\n", own_media)},
        {"/run", "volimo: /run: /run is on the disk, or the disk is in it\n"},
        {"TMP", "volimo: temp: on Linux each program finds its temporary folder in TMPDIR: put a folder on the disk "
                "instead\n"},
        {"app:Nope", "volimo: app:Nope: there is no app \"Nope\" in ~/.config\n"},
        {"app:../x", "volimo: app:../x: there is no app \"../x\" in ~/.config\n"},
        {"/", "volimo: /: \"/\" is not a full path to a folder\n"},
        {"~/l", "volimo: ~/l: ~/l is a link already\n"},
        {"~/d", "volimo: ~/d: ~/d.memvane-original is in the way: move it first\n"},
    };
    for (const Case& c : cases) {
        auto run = volimo({"redirect", "add", "Work", c.word});
        EXPECT_EQ(run.status, 1) << c.word;
        EXPECT_EQ(run.err, c.err) << c.word;
        EXPECT_EQ(run.out, "") << c.word;
    }
    // An app with none of its cache folders puts nothing there, and no error.
    EXPECT_EQ(entries(), nlohmann::json::array());
    EXPECT_TRUE(is_folder(home("d")));
    EXPECT_EQ(link_of(home("l")), "real");

    // Going on after a failure: the later word still goes on the disk.
    auto run = volimo({"redirect", "add", "Work", "~/l", "~/real"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: ~/l: ~/l is a link already\n");
    EXPECT_EQ(run.out, done("~/real is on Work now"));
    // Inside a folder kept on a disk, or through the link into it.
    run = volimo({"redirect", "add", "Work", "~/real/inner", "~/l/inner", "~/"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: ~/real/inner: ~/real/inner is in a folder kept on a RAM disk, or holds one: take that off first\n"
                       "volimo: ~/l/inner: ~/l/inner is in a folder kept on a RAM disk, or holds one: take that off first\n"
                       "volimo: ~/: ~/ is in a folder kept on a RAM disk, or holds one: take that off first\n");
}

TEST_F(Redirects, AnAppsFoldersGoTogetherOrNotAtAll) {
    make("Work");
    as_user(vtest1, "cd ~/ && mkdir -p '.config/Code/Cache' '.config/Code/Code Cache' '.config/Code/GPUCache' "
                    "'.config/Code - Insiders/GPUCache' .config/NoCaches/other && echo kept > .config/Code/Cache/f && "
                    "mkdir '.config/Code/Code Cache.memvane-original'");
    auto run = volimo({"redirect", "apps"});
    EXPECT_EQ(run.status, 0) << run.err;
    auto rows = rows_of(run.out);
    ASSERT_EQ(rows.size(), 15u) << run.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"NAME", "FOLDER"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"npm", "~/.npm/_cacache"}));
    EXPECT_EQ(rows[9], (std::vector<std::string>{"nuget-http", "~/.local/share/NuGet/http-cache"}));
    EXPECT_EQ(rows[12], (std::vector<std::string>{"firefox", "~/.cache/mozilla/firefox"}));
    EXPECT_EQ(rows[13], (std::vector<std::string>{"app:Code (VS Code)", "~/.config/Code"}));
    EXPECT_EQ(rows[14], (std::vector<std::string>{"app:Code - Insiders (VS Code Insiders)", "~/.config/Code - Insiders"}));

    // The second folder cannot go: the first comes back, nothing is listed.
    run = volimo({"redirect", "add", "Work", "app:Code"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: app:Code: ~/.config/Code/Code Cache.memvane-original is in the way: move it first\n");
    EXPECT_TRUE(is_folder(home(".config/Code/Cache")));
    EXPECT_EQ(e2e::read_file(home(".config/Code/Cache/f")), "kept\n");
    EXPECT_FALSE(exists(home(".config/Code/Cache.memvane-original")));
    EXPECT_EQ(entries(), nlohmann::json::array());

    as_user(vtest1, "rmdir ~/'.config/Code/Code Cache.memvane-original'");
    run = volimo({"redirect", "add", "Work", "app: Code "});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, done("app:Code is on Work now"));
    EXPECT_EQ(link_of(home(".config/Code/Cache")), own_media + "/Work/code-cache/Cache");
    EXPECT_EQ(link_of(home(".config/Code/Code Cache")), own_media + "/Work/code-cache/Code Cache");
    EXPECT_EQ(link_of(home(".config/Code/GPUCache")), own_media + "/Work/code-cache/GPUCache");
    struct stat st{};
    ASSERT_EQ(::stat((own_media + "/Work/code-cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(entries().size(), 3u);
    // Only existing folders: the insiders' app has one of the three.
    run = volimo({"redirect", "add", "Work", "app:Code - Insiders"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(entries().size(), 6u);

    run = volimo({"redirect", "remove", "Work", "app:Code"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(e2e::read_file(home(".config/Code/Cache/f")), "kept\n");
    EXPECT_EQ(entries().size(), 3u);
}

TEST_F(Redirects, RenamedDiskTakesItsLinksAlong) {
    make("Work", {"--redirect", "npm,~/obj"});
    ASSERT_EQ(link_of(home("obj")), own_media + "/Work/obj");
    as_user(vtest1, "echo x > ~/obj/file");
    auto run = volimo({"rename", "Work", "Build"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(link_of(home("obj")), own_media + "/Build/obj");
    EXPECT_EQ(link_of(home(".npm/_cacache")), own_media + "/Build/npm-cache");
    EXPECT_EQ(e2e::read_file(home("obj/file")), "x\n");
    for (const auto& entry : entries()) EXPECT_EQ(entry["disk"], own_media + "/Build");

    // Erased, the disk is empty: the folders the links lead to are made again.
    run = volimo({"erase", "Build", "--yes"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(is_folder(own_media + "/Build/obj"));
    EXPECT_TRUE(is_folder(own_media + "/Build/npm-cache"));
    EXPECT_FALSE(exists(home("obj/file")));
}

TEST_F(Redirects, CreateWithRedirectTellsEachOne) {
    as_user(vtest1, "mkdir -p ~/obj");
    auto run = volimo({"create", "-s", "16M", "-n", "Fresh", "--access", "me", "--redirect", "npm,tmp", "--redirect=~/obj"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, done(fmt::format("Made Fresh at {}/Fresh: 16 MB", own_media)) + done("npm is on Fresh now") +
                           done("~/obj is on Fresh now"));
    EXPECT_EQ(run.err, "volimo: temp: on Linux each program finds its temporary folder in TMPDIR: put a folder on "
                       "the disk instead\n");
    EXPECT_EQ(entries().size(), 2u);
    run = volimo({"create", "-s", "16M", "-n", "Quiet", "--access", "me", "--redirect", "~/quiet", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("{\n")) << run.out;
    EXPECT_EQ(link_of(home("quiet")), own_media + "/Quiet/quiet");
}

TEST_F(Redirects, AnotherUsersFolderOnASharedDiskIsRefused) {
    auto run = e2e::volimo(vtest1, {"create", "-s", "16M", "-n", "Shared"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string disk = shared_media + "/Shared";
    as_user(vtest2, fmt::format("mkdir '{0}/npm-cache' && chmod 777 '{0}/npm-cache' && ln -s /tmp '{0}/obj'", disk));
    run = volimo({"redirect", "add", "Shared", "npm", "~/obj"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, fmt::format("volimo: npm: {0}/npm-cache is not a folder of yours: another user may have put it "
                                   "there\nvolimo: ~/obj: {0}/obj is not a folder of yours: another user may have put "
                                   "it there\n",
                                   disk));
    EXPECT_FALSE(exists(home(".npm/_cacache")));
    EXPECT_FALSE(exists(home("obj")));
    EXPECT_EQ(entries(), nlohmann::json::array());
    // A folder of the user's own, made open by mistake, is closed first.
    as_user(vtest1, fmt::format("mkdir -m 777 '{0}/pip-cache'", disk));
    run = volimo({"redirect", "add", "Shared", "pip"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st{};
    ASSERT_EQ(::stat((disk + "/pip-cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Redirects, AFolderSwappedByTheDisksOwnerLosesItsLink) {
    // vtest2's disk open to all: vtest2 may rename what lies in its root.
    auto run = e2e::volimo(vtest2, {"create", "-s", "16M", "-n", "Theirs"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string disk = shared_media + "/Theirs";
    // Folders go only onto one's own disks now; a link onto another user's
    // disk can still be left from before, and is looked after the same way.
    run = volimo({"redirect", "add", "Theirs", "npm"});
    ASSERT_EQ(run.status, 1) << run.out;
    as_user(vtest1, fmt::format("mkdir -p ~/.npm ~/.config/quorvane-memvane && mkdir -m 700 '{0}/npm-cache' && "
                                "ln -s '{0}/npm-cache' ~/.npm/_cacache",
                                disk));
    ASSERT_TRUE(e2e::write_file(settings() + "/redirects.json",
                                fmt::format(R"({{"redirects": [{{"disk": "{}", "key": "", "target": {{"kind": "known",
                                            "value": "npm"}}, "folder": "{}", "onDisk": "npm-cache"}}]}})",
                                            disk, home(".npm/_cacache"))));
    ASSERT_EQ(::chown((settings() + "/redirects.json").c_str(), vtest1.uid, vtest1.gid), 0);
    ASSERT_EQ(link_of(home(".npm/_cacache")), disk + "/npm-cache");
    as_user(vtest2, fmt::format("cd '{0}' && mv npm-cache taken && mkdir -m 777 npm-cache", disk));
    run = volimo({"__put-right"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, fmt::format("volimo: {}/npm-cache is not a folder of yours: another user may have put it "
                                   "there\n",
                                   disk));
    EXPECT_FALSE(exists(home(".npm/_cacache")));
}

// While a startup disk open to all is away its name stays its owner's:
// another user who took it would get a disk where the owner's links lead,
// reading what the owner writes there and planting what the owner runs.
TEST_F(Redirects, AnotherUserCannotTakeTheNameOfASharedStartupDiskThatIsAway) {
    auto run = volimo({"create", "-s", "16M", "-n", "Shared", "--access", "all", "--startup"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = volimo({"redirect", "add", "Shared", "pip"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = volimo({"eject", "Shared"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string place = shared_media + "/Shared";
    ASSERT_EQ(link_of(home(".cache/pip")), place + "/pip-cache");

    run = e2e::volimo(vtest2, {"create", "-s", "16M", "-n", "shared", "--access", "all"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: \"shared\" is taken\n");
    run = e2e::volimo(vtest2, {"create", "-s", "16M", "-n", "Other", "--access", "all"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = e2e::volimo(vtest2, {"rename", "Other", "Shared"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: \"Shared\" is taken\n");
    EXPECT_TRUE(e2e::mounts_at(place).empty());

    // The owner's disk comes back where the link leads.
    run = volimo({"startup", "create", "Shared"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(e2e::disk_named(vtest1, "Shared").value_or(Disk{}).mount_point, place);
    struct stat st{};
    ASSERT_EQ(::stat(home(".cache/pip").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vtest1.uid);
}

// A free name passes over the user's own startup disks that are away, so
// that a new disk never takes the place where one of them comes back.
TEST_F(Redirects, AFreeNamePassesOverTheUsersOwnStartupDisks) {
    auto run = volimo({"create", "-s", "16M", "--access", "me", "--startup", "--redirect", "npm"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(link_of(home(".npm/_cacache")), own_media + "/RAMDisk/npm-cache");
    run = volimo({"eject", "RAMDisk"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = volimo({"create", "-s", "16M", "--access", "me"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(e2e::disk_named(vtest1, "RAMDisk 2").has_value()) << run.out;
    EXPECT_FALSE(e2e::disk_named(vtest1, "RAMDisk").has_value()) << run.out;
}

TEST_F(Redirects, StartupDiskAwayKeepsOnlySafeLinks) {
    make("Boot", {"--startup", "--redirect", "npm"});
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_NE(entries()[0]["key"], "");
    // Ejected, the startup disk is away but will be made again: its folder
    // lies where only root and the user can make it, so the link stays.
    auto run = volimo({"eject", "Boot"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(link_of(home(".npm/_cacache")), own_media + "/Boot/npm-cache");
    EXPECT_FALSE(exists(own_media + "/Boot"));

    // Made again (empty): the folder on it is made again for the link.
    run = volimo({"startup", "create", "Boot"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(link_of(home(".npm/_cacache")), own_media + "/Boot/npm-cache");
    EXPECT_TRUE(is_folder(own_media + "/Boot/npm-cache"));

    // A startup disk at a folder below one that anyone may write: while it
    // is away its link goes, since someone else could put a folder where it
    // leads; the link comes back with the disk.
    ASSERT_EQ(::mkdir("/tmp/open", 0777), 0);
    ASSERT_EQ(::chmod("/tmp/open", 0777), 0);
    as_user(vtest1, "mkdir /tmp/open/mnt");
    run = volimo({"create", "-s", "16M", "-m", "/tmp/open/mnt", "--startup", "--redirect", "pip"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(link_of(home(".cache/pip")), "/tmp/open/mnt/pip-cache");
    run = volimo({"eject", "/tmp/open/mnt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(exists(home(".cache/pip")));
    EXPECT_EQ(link_of(home(".npm/_cacache")), own_media + "/Boot/npm-cache");
    EXPECT_EQ(entries().size(), 2u);
    run = volimo({"__put-right"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(exists(home(".cache/pip")));
    run = volimo({"startup", "create", "mnt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(link_of(home(".cache/pip")), "/tmp/open/mnt/pip-cache");

    // No longer a startup disk and not there: the folder is put back.
    run = volimo({"eject", "mnt"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = volimo({"startup", "remove", "mnt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(exists(home(".cache/pip")));
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(Redirects, ADamagedListIsSetAsideAndPutRightDoesNothingWithoutOne) {
    // No list and no lock: nothing is asked, nothing is made.
    auto run = volimo({"__put-right"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(exists(settings()));

    as_user(vtest1, fmt::format("mkdir -p '{0}' && printf '{{\"redirects\": [1' > '{0}/redirects.json'", settings()));
    run = volimo({"redirect", "list"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "No folders of yours are on RAM disks.\n");
    auto names = e2e::names_in(settings());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("redirects.json.") && names[0].ends_with(".unreadable")) << names[0];

    // A byte order mark is skipped.
    make("Work");
    as_user(vtest1, fmt::format("printf '\\357\\273\\277{{\"redirects\": []}}' > '{}'", list_file()));
    run = volimo({"redirect", "add", "Work", "yarn"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(entries().size(), 1u);
}

}  // namespace

E2E_MAIN()
