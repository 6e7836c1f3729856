// One local user against another: what a hostile user can put in names,
// paths, attributes and settings files must never reach another user's
// terminal, folders or the machine's memory.
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::as_user;
using e2e::vtest1;
using e2e::vtest2;

constexpr uint64_t kMiB = 1048576;

class UserSecurity : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
    void TearDown() override { e2e::remove_every_disk(); }
};

// Runs `work` in a child process with the user's identity and gives back
// the number it returned; -1 when the child could not become the user.
long long in_child_as(const e2e::User& user, long long (*work)(const std::string&), const std::string& arg) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        long long result = -1;
        if (::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0) result = work(arg);
        (void)!::write(pipe_fds[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    long long result = -1;
    if (::read(pipe_fds[0], &result, sizeof result) != sizeof result) result = -1;
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

// Writes "user." attributes of 60000 bytes on a new file in `folder` until
// the kernel refuses one (or 64 MiB went in); gives the bytes it took, or
// -1 when the last refusal was anything but "no space".
long long fill_with_attributes(const std::string& folder) {
    int fd = ::open((folder + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string value(60000, 'v');
    long long total = 0;
    for (int n = 0; total < 64 * static_cast<long long>(kMiB); ++n) {
        std::string name = fmt::format("user.a{:06}", n);
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return errno == ENOSPC ? total : -1;
        total += static_cast<long long>(value.size());
    }
    return total;
}

uint64_t inode_limit_of(const std::string& path) {
    struct statfs fs{};
    if (::statfs(path.c_str(), &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_files);
}

// ---------------------------------------------------------------- attributes

TEST_F(UserSecurity, AttributesStayWithinWhatTheDiskSizeAllows) {
    auto made = e2e::volimo(vtest1, {"create", "-s", "1M", "-n", "Tiny", "--access", "me"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto disk = e2e::disk_named(vtest1, "Tiny");
    ASSERT_TRUE(disk);
    // 1024 inodes of 1 KiB attribute space each, one taken by the file.
    EXPECT_EQ(inode_limit_of(disk->mount_point), 1024u);
    long long taken = in_child_as(vtest1, fill_with_attributes, disk->mount_point);
    EXPECT_GE(taken, 0) << "the kernel refused with something other than ENOSPC";
    EXPECT_LE(taken, static_cast<long long>(kMiB));

    // Growing the disk raises the bound with it, and only as far.
    auto grown = e2e::volimo(vtest1, {"resize", "Tiny", "--size", "8M"});
    ASSERT_EQ(grown.status, 0) << grown.err;
    EXPECT_EQ(inode_limit_of(disk->mount_point), 4096u);
}

// A disk shrunk while full of empty files must not keep the file bound of
// its old size once they are gone: that bound is also the room its
// attributes may take. The shrink is refused while the files are there,
// and every one of them stays.
TEST_F(UserSecurity, ShrinkingLowersTheFileBoundAndKeepsEveryFile) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-s", "16M", "-n", "Many", "--access", "me"}).status, 0);
    auto disk = e2e::disk_named(vtest1, "Many");
    ASSERT_TRUE(disk);
    EXPECT_EQ(inode_limit_of(disk->mount_point), 8192u);
    as_user(vtest1, "cd '" + disk->mount_point + "' && for i in $(seq 3000); do : > f$i; done");
    auto shrunk = e2e::volimo(vtest1, {"resize", "Many", "--size", "1M"});
    EXPECT_EQ(shrunk.status, 1) << shrunk.out;
    EXPECT_NE(shrunk.err.find("\"Many\" has more files than a disk of that size holds"), std::string::npos)
        << shrunk.err;
    EXPECT_EQ(inode_limit_of(disk->mount_point), 8192u);
    EXPECT_EQ(e2e::names_in(disk->mount_point).size(), 3000u);
    EXPECT_EQ(e2e::disk_named(vtest1, "Many")->size, 16 * kMiB);

    // Once the files are gone the shrink goes through, and the bound and the
    // attributes' room are those of a 1 MiB disk.
    as_user(vtest1, "cd '" + disk->mount_point + "' && rm -f f*");
    shrunk = e2e::volimo(vtest1, {"resize", "Many", "--size", "1M"});
    ASSERT_EQ(shrunk.status, 0) << shrunk.err;
    EXPECT_EQ(inode_limit_of(disk->mount_point), 1024u);
    long long taken = in_child_as(vtest1, fill_with_attributes, disk->mount_point);
    EXPECT_GE(taken, 0) << "the kernel refused with something other than ENOSPC";
    EXPECT_LE(taken, static_cast<long long>(kMiB));
}

// ---------------------------------------------------------------- names

TEST_F(UserSecurity, NamesThatOnlyLookAlikeAreRefused) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-s", "1M", "-n", "Shared", "--access", "all"}).status, 0);
    // vtest2 poses as vtest1's disk with an invisible character.
    for (const char* name : {"Shared\u200b", "Shared\u202e", "\u2066Shared"}) {
        auto posed = e2e::volimo(vtest2, {"create", "-s", "1M", "-n", name, "--access", "all"});
        EXPECT_EQ(posed.status, 1) << name;
        EXPECT_NE(posed.err.find("volimo: "), std::string::npos) << posed.err;
    }
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-s", "1M", "-n", "Mine", "--access", "all"}).status, 0);
    auto renamed = e2e::volimo(vtest2, {"rename", "Mine", "Shared\u200d"});
    EXPECT_EQ(renamed.status, 1) << renamed.out;
    auto listed = e2e::volimo(vtest1, {"list"});
    EXPECT_EQ(listed.out.find("\u200b"), std::string::npos);
    EXPECT_EQ(listed.out.find("\u200d"), std::string::npos);
    EXPECT_EQ(listed.out.find("\u202e"), std::string::npos);
}

TEST_F(UserSecurity, NamesThatLookLikeAnotherDisksAreRefused) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-s", "1M", "-n", "Work", "--access", "all"}).status, 0);
    // A Hangul filler shows as nothing; a Cyrillic "о" as a Latin one.
    for (const char* name : {"Work\u3164", "Wo\u034frk"}) {
        auto posed = e2e::volimo(vtest2, {"create", "-s", "1M", "-n", name, "--access", "all"});
        EXPECT_EQ(posed.status, 1) << name << posed.out;
    }
    for (const char* access : {"all", "me"}) {
        auto posed = e2e::volimo(vtest2, {"create", "-s", "1M", "-n", "W\u043erk", "--access", access});
        EXPECT_EQ(posed.status, 1) << access << posed.out;
        EXPECT_NE(posed.err.find("\"Work\" is taken"), std::string::npos) << posed.err;
    }
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-s", "1M", "-n", "Mine", "--access", "me"}).status, 0);
    auto renamed = e2e::volimo(vtest2, {"rename", "Mine", "W\u043erk"});
    EXPECT_EQ(renamed.status, 1) << renamed.out;
    // The same name in a folder of one's own is no pose, nor a name of one's own.
    EXPECT_EQ(e2e::volimo(vtest2, {"create", "-s", "1M", "-n", "Work", "--access", "me"}).status, 0);
    EXPECT_EQ(e2e::volimo(vtest2, {"rename", "Mine", "Mine 2"}).status, 0);
    Status status = e2e::status_of(vtest1);
    EXPECT_EQ(status.disks.size(), 3u);
}

TEST_F(UserSecurity, FormatCharactersInPathsReachNoTerminalRaw) {
    // A folder whose path holds a right-to-left mark, a line separator and
    // a byte order mark, each of which turns or breaks a line on a terminal.
    const std::string folder = "/tmp/a\u200fb\u2028c\ufeffd/x";
    as_user(vtest2, "mkdir -p \"$(printf '/tmp/a\\342\\200\\217b\\342\\200\\250c\\357\\273\\277d/x')\"");
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-s", "1M", "-m", folder, "--access", "all"}).status, 0);
    auto listed = e2e::volimo(vtest1, {"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("/tmp/a\\u{200f}b\\u{2028}c\\u{feff}d/x"), std::string::npos) << listed.out;
    for (const char* raw : {"\u200f", "\u2028", "\ufeff"}) EXPECT_EQ(listed.out.find(raw), std::string::npos);

    // Printed on a terminal, the JSON form writes them as escapes of its own,
    // and stays exact.
    auto json = e2e::run_as(vtest1, {"/usr/bin/script", "-qec", std::string(e2e::kVolimoPath) + " list --json",
                                     "/dev/null"});
    ASSERT_EQ(json.status, 0) << json.err;
    for (const char* raw : {"\u200f", "\u2028", "\ufeff"}) EXPECT_EQ(json.out.find(raw), std::string::npos);
    EXPECT_NE(json.out.find("a\\u200fb\\u2028c\\ufeffd"), std::string::npos) << json.out;
    std::string text = json.out;
    std::erase(text, '\r');
    auto disks = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(disks.is_discarded()) << json.out;
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].value("mountPoint", ""), folder);
}

// ---------------------------------------------------------------- terminals

TEST_F(UserSecurity, OtherUsersNamesReachNoTerminalRaw) {
    // vtest2 makes a shared disk at a folder whose path retitles and clears
    // a terminal, and a file on it whose name does the same.
    const std::string folder = "/tmp/x\x1b]0;title\a\x1b[2J/d";
    as_user(vtest2, "mkdir -p \"$(printf '/tmp/x\\033]0;title\\a\\033[2J/d')\"");
    auto made = e2e::volimo(vtest2, {"create", "-s", "4M", "-m", folder, "--access", "all"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.find('\x1b'), std::string::npos) << made.out;
    as_user(vtest2, "cd \"$(printf '/tmp/x\\033]0;title\\a\\033[2J/d')\" && "
                    "head -c 100000 /dev/zero > \"$(printf 'big\\033[2J\\302\\233')\"");

    const std::string escaped = "/tmp/x\\u{1b}]0;title\\u{7}\\u{1b}[2J/d";
    auto listed = e2e::volimo(vtest1, {"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(escaped), std::string::npos) << listed.out;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"status"}, {"space", folder}, {"top", "-n", "1"}, {"history"}, {"eject", folder},
             {"resize", folder, "--size", "8M"}}) {
        auto run = e2e::volimo(vtest1, args);
        std::string all = run.out + run.err;
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << args[0] << ": " << all;
        EXPECT_EQ(all.find('\a'), std::string::npos) << args[0] << ": " << all;
        EXPECT_EQ(all.find("\xc2\x9b"), std::string::npos) << args[0] << ": " << all;
    }
    auto space = e2e::volimo(vtest1, {"space", folder});
    EXPECT_NE(space.out.find("big\\u{1b}[2J\\u{9b}"), std::string::npos) << space.out;
    auto refused = e2e::volimo(vtest1, {"eject", folder});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("\\u{1b}"), std::string::npos) << refused.err;

    // The JSON form stays exact: the same path comes back from it.
    auto json = e2e::volimo(vtest1, {"list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
    auto disks = nlohmann::json::parse(json.out);
    bool found = false;
    for (const auto& disk : disks) found = found || disk.value("mountPoint", "") == folder;
    EXPECT_TRUE(found) << json.out;
}

// ---------------------------------------------------------------- redirects

TEST_F(UserSecurity, FoldersGoOnlyOnTheCallersOwnDisks) {
    // vtest2 owns a disk open to all named as a cache; vtest1 has none so named.
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-s", "4M", "-n", "Cache", "--access", "all"}).status, 0);
    as_user(vtest1, "mkdir -p ~/.cache/go-build && echo mine > ~/.cache/go-build/o");
    auto added = e2e::volimo(vtest1, {"redirect", "add", "Cache", "go"});
    EXPECT_EQ(added.status, 1) << added.out;
    EXPECT_NE(added.err.find("Cache is vtest2's disk: folders of yours go only on disks of yours"), std::string::npos)
        << added.err;
    EXPECT_EQ(added.out.find("is on Cache now"), std::string::npos) << added.out;
    struct stat st{};
    ASSERT_EQ(::lstat((vtest1.home + "/.cache/go-build").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(e2e::read_file(vtest1.home + "/.cache/go-build/o"), "mine\n");
    EXPECT_EQ(e2e::read_file(vtest1.home + "/.config/quorvane-memvane/redirects.json").value_or("").find("go"),
              std::string::npos);
}

// ---------------------------------------------------------------- other users' disks

TEST_F(UserSecurity, OtherUsersDisksShowOnlyWhatTheListNeeds) {
    as_user(vtest2, "mkdir -p ~/seed && echo s > ~/seed/f");
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-s", "4M", "-n", "Private", "--access", "me", "--seed",
                                   vtest2.home + "/seed", "--folders", "Temp/cache"}).status, 0);
    auto own = e2e::disk_named(vtest2, "Private");
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->seed.has_value());
    ASSERT_FALSE(own->folders.empty());
    ASSERT_FALSE(own->key.empty());

    auto json = e2e::volimo(vtest1, {"list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.find("seed"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find("Temp/cache"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.find(own->key), std::string::npos) << json.out;
    auto disks = nlohmann::json::parse(json.out);
    ASSERT_EQ(disks.size(), 1u) << json.out;
    EXPECT_EQ(disks[0].value("name", ""), "Private");
    EXPECT_EQ(disks[0].value("ownerName", ""), "vtest2");
    EXPECT_EQ(disks[0].value("mountPoint", ""), own->mount_point);
    EXPECT_EQ(disks[0].value("access", ""), "me");
    EXPECT_EQ(disks[0].value("size", uint64_t{0}), own->size);
    EXPECT_TRUE(disks[0].contains("used"));
    // Root sees every disk whole.
    auto as_root = e2e::status_of(e2e::root);
    ASSERT_EQ(as_root.disks.size(), 1u);
    EXPECT_EQ(as_root.disks[0].key, own->key);
    EXPECT_TRUE(as_root.disks[0].seed.has_value());
}

// ---------------------------------------------------------------- settings files

TEST_F(UserSecurity, SettingsFileMovesNoKeysAndTellsWhatItMoves) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-s", "4M", "-n", "Build", "--access", "me"}).status, 0);
    as_user(vtest1, "mkdir -p ~/.ssh ~/.gnupg ~/obj && echo secret > ~/.ssh/id_test && echo o > ~/obj/o");
    // vtest2 hands vtest1 a settings file that names vtest1's folders.
    const std::string crafted = R"({"version":1,"exportedAt":0,"homeFolder":"/tmp/home/vtest2",
        "startupDisks":[],"templates":[],"preferences":null,"redirects":[
        {"diskName":"Build","target":{"kind":"folder","value":"/tmp/home/vtest2/.ssh"}},
        {"diskName":"Build","target":{"kind":"folder","value":"/tmp/home/vtest1/.gnupg"}},
        {"diskName":"Build","target":{"kind":"folder","value":"/tmp/home"}},
        {"diskName":"Build","target":{"kind":"folder","value":"/tmp/home/vtest2/obj"}}]})";
    as_user(vtest2, "cat > /tmp/settings.json <<'EOF'\n" + crafted + "\nEOF");
    auto imported = e2e::volimo(vtest1, {"settings", "import", "/tmp/settings.json"});
    EXPECT_EQ(imported.status, 1) << imported.out << imported.err;
    EXPECT_NE(imported.out.find("Took over the settings"), std::string::npos) << imported.out;
    EXPECT_NE(imported.out.find("~/obj is on Build now"), std::string::npos) << imported.out;
    EXPECT_NE(imported.err.find("~/.ssh holds keys or passwords, which stay where they are"), std::string::npos)
        << imported.err;
    EXPECT_NE(imported.err.find("~/.gnupg holds keys or passwords"), std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("/tmp/home holds"), std::string::npos) << imported.err;
    EXPECT_EQ(e2e::read_file(vtest1.home + "/.ssh/id_test"), "secret\n");
    EXPECT_EQ(e2e::names_in(vtest1.home + "/.ssh"), std::vector<std::string>{"id_test"});
    EXPECT_EQ(e2e::read_file(vtest1.home + "/obj.memvane-original/o"), "o\n");

    // Typed, the same folders are refused too.
    auto typed = e2e::volimo(vtest1, {"redirect", "add", "Build", "~/.ssh", "~/.gnupg/private-keys-v1.d"});
    EXPECT_EQ(typed.status, 1);
    EXPECT_NE(typed.err.find("~/.ssh holds keys"), std::string::npos) << typed.err;
    EXPECT_NE(typed.err.find("~/.gnupg/private-keys-v1.d holds keys"), std::string::npos) << typed.err;
    auto made = e2e::volimo(vtest1, {"create", "-s", "1M", "-n", "Other", "--redirect", "~/.ssh"});
    EXPECT_NE(made.err.find("~/.ssh holds keys"), std::string::npos) << made.out << made.err;
    EXPECT_EQ(e2e::names_in(vtest1.home + "/.ssh"), std::vector<std::string>{"id_test"});
    e2e::volimo(vtest1, {"reset", "--yes", "--force"});
}

TEST_F(UserSecurity, SettingsFileMakesNothingOpenInAHomeAndTellsWhatItMade) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-s", "4M", "-n", "Build", "--access", "me"}).status, 0);
    as_user(vtest1, "mkdir -p ~/.local/bin ~/.ssh ~/.aws ~/.mozilla/firefox ~/Documents ~/.config/gcloud && "
                    "echo k > ~/.ssh/known_hosts && echo a > ~/.aws/credentials && echo c > ~/.mozilla/firefox/c && "
                    "echo d > ~/Documents/d && echo g > ~/.config/gcloud/g");
    // vtest2 hands vtest1 a settings file that opens vtest1's PATH and keys to all.
    const std::string crafted = R"({"version":1,"exportedAt":0,"homeFolder":"/tmp/home/vtest2",
        "templates":[],"preferences":null,
        "startupDisks":[
          {"name":"bin","size":1048576,"access":"all","folder":"/tmp/home/vtest2/.local/bin"},
          {"name":"Keys","size":1048576,"access":"all","seed":"/tmp/home/vtest2/.ssh"},
          {"name":"Everything","size":1048576,"access":"all","seed":"/tmp/home/vtest2"},
          {"name":"Fine","size":1048576,"access":"me"}],
        "redirects":[
          {"diskName":"Build","target":{"kind":"folder","value":"/tmp/home/vtest2/.aws"}},
          {"diskName":"Build","target":{"kind":"folder","value":"/tmp/home/vtest2/.mozilla/firefox"}},
          {"diskName":"Build","target":{"kind":"folder","value":"/tmp/home/vtest2/.config/gcloud"}},
          {"diskName":"Build","target":{"kind":"folder","value":"/tmp/home/vtest2/Documents"}}]})";
    as_user(vtest2, "cat > /tmp/crafted.json <<'EOF'\n" + crafted + "\nEOF");
    auto imported = e2e::volimo(vtest1, {"settings", "import", "/tmp/crafted.json"});
    EXPECT_EQ(imported.status, 1) << imported.out << imported.err;

    // Nothing open to all is in the home folder, and no key folder seeds a disk.
    EXPECT_TRUE(e2e::mounts_at(vtest1.home + "/.local/bin").empty());
    Status status = e2e::status_of(vtest1);
    std::vector<std::string> startup;
    for (const StartupDisk& disk : status.startup) startup.push_back(disk.spec.name);
    EXPECT_EQ(startup, std::vector<std::string>{"Fine"});
    for (const Disk& disk : status.disks) EXPECT_TRUE(disk.name == "Build" || disk.name == "Fine") << disk.name;
    EXPECT_NE(imported.err.find("! bin: a disk open to all is never mounted in a home folder"), std::string::npos)
        << imported.err;
    EXPECT_NE(imported.err.find("! Keys: the folder to copy onto the disk: it holds keys or passwords"),
              std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("! Everything: the folder to copy onto the disk: it holds keys or passwords"),
              std::string::npos) << imported.err;

    // Key and browser folders stay; the rest moves, and each is told.
    for (const char* kept : {"/.aws/credentials", "/.mozilla/firefox/c", "/.config/gcloud/g"}) {
        struct stat st{};
        EXPECT_EQ(::lstat((vtest1.home + kept).c_str(), &st), 0) << kept;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << kept;
    }
    for (const char* shown : {"~/.aws", "~/.mozilla/firefox", "~/.config/gcloud"})
        EXPECT_NE(imported.err.find(std::string("! ") + shown + " holds keys or passwords"), std::string::npos)
            << shown << ": " << imported.err;
    auto fine = e2e::disk_named(vtest1, "Fine");
    ASSERT_TRUE(fine);
    EXPECT_NE(imported.out.find(fmt::format("Made Fine at {}: 1 MB", fine->mount_point)), std::string::npos)
        << imported.out;
    EXPECT_NE(imported.out.find("~/Documents is on Build now"), std::string::npos) << imported.out;

    // Typed by hand, the same disks are refused alike.
    auto at_bin = e2e::volimo(vtest1, {"create", "-s", "1M", "-m", vtest1.home + "/.local/bin", "--access", "all"});
    EXPECT_EQ(at_bin.status, 1) << at_bin.out;
    EXPECT_NE(at_bin.err.find("a disk open to all is never mounted in a home folder"), std::string::npos) << at_bin.err;
    auto seeded = e2e::volimo(vtest1, {"create", "-s", "1M", "-n", "Keys", "--seed", vtest1.home + "/.aws"});
    EXPECT_EQ(seeded.status, 1) << seeded.out;
    EXPECT_NE(seeded.err.find("it holds keys or passwords"), std::string::npos) << seeded.err;
    auto reseeded = e2e::volimo(vtest1, {"seed", "Build", vtest1.home + "/.ssh"});
    EXPECT_EQ(reseeded.status, 1) << reseeded.out;
    EXPECT_TRUE(e2e::mounts_at(vtest1.home + "/.local/bin").empty());
    e2e::volimo(vtest1, {"reset", "--yes", "--force"});
}

}  // namespace

E2E_MAIN()
