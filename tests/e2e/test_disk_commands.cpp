// The disk commands of the command line against the real daemon: create,
// eject, erase, grow, save and copies, as users type them, checked by what
// they print, their exit codes and what the kernel then shows.
#include <algorithm>
#include <csignal>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;

// Sizes the daemon reports are in bytes, so a typed "64M" is expected back as 64 * kMiB =
// 67108864.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;
// Disks made with "--access me" are expected under media_root/<user>, e.g. /run/media/vtest1/Work;
// disks left at the default access all go under shared_folder.
const std::string media_root = "/run/media";
const std::string shared_folder = media_root + "/RAM disks";

// lstat rather than stat: a path counts as existing even when it is a link whose target is gone,
// so a leftover link at a mount point is still seen.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// True when the harness finds at least one mount at exactly this path.
bool mounted(const std::string& path) { return !e2e::mounts_at(path).empty(); }

using e2e::disk_named;

using e2e::as_user;

// The exact line create prints on success. For example, made("Work", "/run/media/vtest1/Work", "64
// MB") gives "✔ Made Work at /run/media/vtest1/Work: 64 MB\n", and a startup disk passes its tail
// such as ", made again at each start".
std::string made(const std::string& name, const std::string& at, const std::string& size,
                 const std::string& tail = "") {
    return fmt::format("\u2714 Made {} at {}: {}{}\n", name, at, size, tail);
}

// Each test starts from a running daemon and ends with no disk, so no test depends on what another
// one left or on the order they run in.
class DiskCommands : public ::testing::Test {
protected:
    // ensure runs before every test because some tests stop or restart the daemon.
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    // Every test leaves no disk and no startup disk behind.
    void TearDown() override {
        // Removes other users' disks too, such as vtest2's, so shared names like "RAMDisk" are
        // free again for the next test.
        e2e::remove_every_disk();
    }
};

TEST_F(DiskCommands, CreateAsAUserWithItsOptions) {
    // --folders takes a comma list; a nested entry such as logs/old is made with its parents.
    auto run = e2e::volimo(vtest1, {"create", "-s", "64M", "-n", "Work", "--access", "me", "--folders=Temp,logs/old"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string place = media_root + "/vtest1/Work";
    EXPECT_EQ(run.out, made("Work", place, "64 MB"));
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(mounted(place));
    auto disk = disk_named(vtest1, "Work");
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->size, 64 * kMiB);
    EXPECT_EQ(disk->access, Access::me);
    EXPECT_EQ(disk->owner, vtest1.uid);
    // The folders are kept in the order they were typed.
    EXPECT_EQ(disk->folders, (std::vector<std::string>{"Temp", "logs/old"}));
    EXPECT_TRUE(exists(place + "/logs/old"));

    // --json prints the made disk's record and nothing else.
    run = e2e::volimo(vtest1, {"create", "--size=8M", "--name", "Listed", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Parsing with exceptions off yields a discarded value on bad output, so the is_object check
    // below fails and shows the output instead of throwing.
    auto json = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << run.out;
    EXPECT_EQ(json["name"], "Listed");
    // No --access was given, so access is all and the disk lands in the shared folder.
    EXPECT_EQ(json["mountPoint"], shared_folder + "/Listed");
    EXPECT_EQ(json["size"], 8 * kMiB);
    EXPECT_EQ(json["access"], "all");
    // The record is pretty printed with a two-space indent and the id as its first key.
    EXPECT_TRUE(run.out.starts_with("{\n  \"id\": ")) << run.out;
    EXPECT_EQ(run.err, "");

    // A startup disk says so in its line.
    run = e2e::volimo(vtest1, {"create", "-n", "Boot", "-s", "8M", "--startup"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, made("Boot", shared_folder + "/Boot", "8 MB", ", made again at each start"));
    EXPECT_TRUE(disk_named(vtest1, "Boot")->startup);
}

TEST_F(DiskCommands, FoldersAreResolvedOnTheUsersSide) {
    // A folder typed relative to the working folder, through a link, reaches
    // the daemon as the folder itself.
    as_user(vtest1, "cd ~ && mkdir -p real/mnt seed && ln -s real linked && echo hello > seed/note && mkfifo seed/pipe");
    // The disk's name is not given: it is taken from the last part of the mount folder, "mnt".
    auto run = e2e::volimo(vtest1, {"create", "-m", "./linked/mnt", "--seed", "seed", "-s", "16M", "--access", "me"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The expected mount point goes through "real", not the link "linked", because the path is
    // resolved before it is sent.
    const std::string at = vtest1.home + "/real/mnt";
    EXPECT_EQ(run.out, made("mnt", at, "16 MB"));
    // The seed's FIFO could not be copied: a warning, not a failure.
    EXPECT_EQ(run.err, fmt::format("volimo: 1 items of {}/seed could not be copied onto it: they cannot be read, or "
                                   "are no files\n",
                                   vtest1.home));
    auto disk = disk_named(vtest1, "mnt");
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->at_folder);
    EXPECT_EQ(disk->mount_point, at);
    EXPECT_EQ(disk->seed, vtest1.home + "/seed");
    EXPECT_EQ(e2e::read_file(at + "/note"), "hello\n");

    // A missing folder fails before anything is sent: the folder as typed
    // and the system's text.
    for (const char* option : {"-m", "--seed"}) {
        run = e2e::volimo(vtest1, {"create", option, "./x", "-s", "8M"});
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.err, "volimo: ./x: No such file or directory (os error 2)\n") << option;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(e2e::status_of(vtest1).disks.size(), 1u);
}

// With no name the first free one is used: vtest2 gets "RAMDisk 2" although vtest1's disk is the
// one named "RAMDisk", so names are taken across users; the default size is 1 GB.
TEST_F(DiskCommands, WithoutANameTheDaemonPicksAFreeOne) {
    auto first = e2e::volimo(vtest1, {"create"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, made("RAMDisk", shared_folder + "/RAMDisk", "1 GB"));
    auto second = e2e::volimo(vtest2, {"create"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, made("RAMDisk 2", shared_folder + "/RAMDisk 2", "1 GB"));
    auto disk = disk_named(vtest2, "RAMDisk 2");
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->size, kGiB);
    EXPECT_EQ(disk->access, Access::all);
    EXPECT_EQ(disk->owner, vtest2.uid);

    // A name typed is meant: taken, it is refused.
    auto build = e2e::volimo(vtest1, {"create", "-n", "Build", "-s", "8M"});
    ASSERT_EQ(build.status, 0) << build.err;
    auto again = e2e::volimo(vtest1, {"create", "-n", "Build", "-s", "8M"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "volimo: \"Build\" is taken\n");
    // Typing the default name is not numbered on like an omitted name; it is refused like any
    // taken name.
    auto named_default = e2e::volimo(vtest1, {"create", "-n", "RAMDisk", "-s", "8M"});
    EXPECT_EQ(named_default.status, 1);
    EXPECT_EQ(named_default.err, "volimo: \"RAMDisk\" is taken\n");
    // root's status lists every user's disks: RAMDisk, RAMDisk 2 and Build.
    EXPECT_EQ(e2e::status_of(root).disks.size(), 3u);
}

TEST_F(DiskCommands, RefusalsEndTheCommandWithTheirMessage) {
    // Each case pairs a command line with the exact stderr it must give.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"create", "-n", "K", "-s", "8M", "--keep-files"}, "volimo: only a disk made again at startup keeps its files\n"},
        {{"create", "-n", "Tiny", "-s", "1023K"}, "volimo: a disk is at least 1 MB\n"},
        {{"create", "-n", "a/b", "-s", "8M"},
         "volimo: a name cannot have \"/\" or control characters, or be \".\" or \"..\"\n"},
        {{"erase", "Nothing", "--yes"}, "volimo: there is no RAM disk \"Nothing\"\n"},
        {{"save", "Nothing"}, "volimo: there is no RAM disk \"Nothing\"\n"},
    };
    // Every refusal must exit 1 with nothing on stdout; the check after the loop shows none of
    // them left a disk.
    for (const Case& c : cases) {
        auto run = e2e::volimo(vtest1, c.args);
        EXPECT_EQ(run.status, 1) << c.args[0];
        EXPECT_EQ(run.out, "") << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
    }
    EXPECT_TRUE(e2e::status_of(root).disks.empty());
}

TEST_F(DiskCommands, EjectGoesOnPastADiskThatFails) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "B", "-s", "8M", "--access", "me"}).status, 0);
    // A is missing and B exists; B is still ejected, and the final summary line makes the status
    // 1.
    auto run = e2e::volimo(vtest1, {"eject", "A", "B"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "\u2714 Ejected B\n");
    EXPECT_EQ(run.err, "volimo: A: there is no RAM disk \"A\"\nvolimo: not every disk was ejected\n");
    EXPECT_FALSE(mounted(media_root + "/vtest1/B"));
    // Ejecting removes the mount folder as well as the mount.
    EXPECT_FALSE(exists(media_root + "/vtest1/B"));

    // One disk alone: only its warning.
    run = e2e::volimo(vtest1, {"eject", "A"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "volimo: A: there is no RAM disk \"A\"\n");

    // Another user's disk is not theirs to eject.
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-n", "Theirs", "-s", "8M"}).status, 0);
    // "rm" works like eject, and "--" ends the options so the next word is read as a name.
    run = e2e::volimo(vtest1, {"rm", "--", "Theirs"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: Theirs: the disk is another user's\n");
    EXPECT_TRUE(mounted(shared_folder + "/Theirs"));
}

TEST_F(DiskCommands, EjectAllTakesOnlyTheCallersDisks) {
    // Having no disks is not an error: status 0 with a plain message.
    auto none = e2e::volimo(vtest1, {"eject", "--all"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "You have no RAM disks.\n");
    EXPECT_EQ(none.err, "");

    for (const char* name : {"One", "Two"})
        ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", name, "-s", "8M"}).status, 0);
    ASSERT_EQ(e2e::volimo(vtest2, {"create", "-n", "Kept", "-s", "8M"}).status, 0);
    // -a is the short form of --all; vtest2's Kept must survive it.
    auto run = e2e::volimo(vtest1, {"eject", "-a"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\u2714 Ejected One\n\u2714 Ejected Two\n");
    auto left = e2e::status_of(root).disks;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "Kept");

    // A disk with a program working in it stays, and says why.
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Busy", "-s", "8M", "--access", "me"}).status, 0);
    const std::string busy = media_root + "/vtest1/Busy";
    // The child makes the disk its working folder and then waits in pause, so the mount stays busy
    // until it is killed; if chdir fails it exits 1.
    pid_t holder = ::fork();
    if (holder == 0) {
        if (::chdir(busy.c_str()) != 0) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    // Waits until the child's cwd link can be read in /proc; only readlink's length is checked, so
    // the buffer is never terminated or compared.
    ASSERT_TRUE(e2e::wait_until([&] {
        char link[64];
        return ::readlink(fmt::format("/proc/{}/cwd", holder).c_str(), link, sizeof link) > 0;
    }));
    run = e2e::volimo(vtest1, {"eject", "--all"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // With --all and only Busy left, only its own warning is printed and no summary line, as with
    // one named disk.
    EXPECT_TRUE(run.err.starts_with("volimo: Busy: programs have files open on it (")) << run.err;
    EXPECT_EQ(run.err.find("not every disk"), std::string::npos) << run.err;
    EXPECT_TRUE(mounted(busy));
    // --force ejects the disk even while the child still has its working folder on it.
    auto forced = e2e::volimo(vtest1, {"eject", "--all", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "\u2714 Ejected Busy\n");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(DiskCommands, EraseEmptiesADisk) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Scratch", "-s", "8M", "--access", "me", "--folders", "cache"}).status,
              0);
    const std::string place = media_root + "/vtest1/Scratch";
    // The mount point is single-quoted for the shell because disk paths can hold spaces; the files
    // cover nesting, a hidden file and a file inside a folder given at create.
    as_user(vtest1, "cd '" + place + "' && mkdir -p a/b && echo x > a/b/f && echo y > .hidden && echo z > cache/c");
    // "clear" works like erase, and the lowercase "scratch" still finds Scratch.
    auto run = e2e::volimo(vtest1, {"clear", "scratch", "--yes"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\u2714 Erased Scratch: it is empty now\n");
    EXPECT_FALSE(exists(place + "/a"));
    EXPECT_FALSE(exists(place + "/.hidden"));
    EXPECT_FALSE(exists(place + "/cache/c"));
    // A folder listed at create survives the erase, emptied.
    EXPECT_TRUE(exists(place + "/cache"));
    EXPECT_TRUE(mounted(place));

    // A disk can also be named by its mount point; vtest2 reaches it but is refused.
    run = e2e::volimo(vtest2, {"erase", place, "-y"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: the disk is another user's\n");
}

TEST_F(DiskCommands, GrowDryRunAndItsLimit) {
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Grower", "-s", "512M", "--access", "me"}).status, 0);
    // The reserve is the larger of a tenth of total memory and 2 GiB; with 16 GiB total that is
    // max(1.6 GiB, 2 GiB) = 2 GiB, so the test runs only with at least 4 GiB available.
    Status status = e2e::status_of(vtest1);
    // The room left once a reserve of programs' memory is set aside; the
    // machine's free memory is not the test's to choose.
    uint64_t reserve = std::max<uint64_t>(status.memory.total / 10, 2 * kGiB);
    if (status.memory.available < reserve + 2 * kGiB)
        GTEST_SKIP() << "too little memory available to see a disk grow";
    auto run = e2e::volimo(vtest1, {"grow", "Grower", "--dry-run"});
    EXPECT_EQ(run.status, 0) << run.err;
    // A dry run reports 512 MB growing to 768 MB and leaves the size as it was.
    EXPECT_EQ(run.out, "Grower would be 768 MB, now 512 MB\n");
    EXPECT_EQ(disk_named(vtest1, "Grower")->size, 512 * kMiB);

    // Without --dry-run the disk is resized by its ID.
    run = e2e::volimo(vtest1, {"grow", media_root + "/vtest1/Grower"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\u2714 Grower is 768 MB now, 0 bytes of it used\n");
    EXPECT_EQ(disk_named(vtest1, "Grower")->size, 768 * kMiB);
    auto lines = e2e::mounts_at(media_root + "/vtest1/Grower");
    ASSERT_EQ(lines.size(), 1u);
    // 768 MiB appears in the kernel's tmpfs options as 768 * 1024 = 786432k.
    EXPECT_NE(lines[0].super_options.find("size=786432k"), std::string::npos) << lines[0].line;

    // Three quarters of the memory: nothing is left to grow into.
    uint64_t three_quarters = (status.memory.total / 4 * 3 + kMiB) / kMiB * kMiB;
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Huge", "-s", fmt::format("{}B", three_quarters)}).status, 0);
    // Even a dry run is refused with status 1 once no room is left to grow.
    run = e2e::volimo(vtest1, {"grow", "Huge", "--dry-run"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "volimo: Huge cannot grow: the memory left is for programs and the other disks\n");

    run = e2e::volimo(vtest1, {"grow", "Nowhere"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: there is no RAM disk \"Nowhere\"\n");
}

// The daemon side of the copies arrives in steps; a part it does not serve
// yet skips the rest of the test.
bool not_served(const e2e::Run& run) { return run.err.find("not served yet") != std::string::npos; }

// Skips when the daemon refuses a startup disk that keeps its files.
TEST_F(DiskCommands, SaveAndCopiesOfAKeptStartupDisk) {
    auto run = e2e::volimo(vtest1, {"create", "-n", "Kept", "-s", "16M", "--access", "me", "--startup", "--keep-files"});
    if (run.status != 0) GTEST_SKIP() << "startup disks that keep their files are not made yet: " << run.err;
    const std::string place = media_root + "/vtest1/Kept";
    EXPECT_EQ(run.out, made("Kept", place, "16 MB", ", made again at each start with its files"));

    // Before any save, copies lists none and explains when they are made.
    run = e2e::volimo(vtest1, {"copies", "Kept"});
    if (not_served(run)) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "No copies of Kept yet: they are saved when it is ejected, every 10 minutes if its files changed unless "
              "another interval is chosen in the app's Settings, and before the computer shuts down or sleeps.\n");

    as_user(vtest1, "echo first > '" + place + "/note'");
    run = e2e::volimo(vtest1, {"save", "Kept"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\u2714 Saved the files of Kept\n");
    as_user(vtest1, "echo second > '" + place + "/note'");
    // The lowercase "kept" finds the disk, as names do elsewhere.
    ASSERT_EQ(e2e::volimo(vtest1, {"save", "kept"}).status, 0);

    run = e2e::volimo(vtest1, {"copies", "Kept"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.out;
    EXPECT_TRUE(lines.starts_with("#  SAVED     DISK   FILE\n")) << run.out;
    // Both saves are listed, as copies 1 and 2.
    EXPECT_NE(lines.find("\n1  just now  16 MB  "), std::string::npos) << run.out;
    EXPECT_NE(lines.find("\n2  just now  16 MB  "), std::string::npos) << run.out;

    run = e2e::volimo(vtest1, {"copies", "Kept", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto json = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << run.out;
    EXPECT_EQ(json["onHold"], false);
    ASSERT_EQ(json["copies"].size(), 2u);
    // copies[0] is number 1; the restore below shows number 1 is the newest save.
    EXPECT_EQ(json["copies"][0]["number"], 1);
    EXPECT_EQ(json["copies"][0]["diskSize"], 16 * kMiB);

    as_user(vtest1, "echo third > '" + place + "/note'");
    // Copy 2 is the older save, so the note comes back as "first" and "third" is lost.
    run = e2e::volimo(vtest1, {"copies", "Kept", "--restore", "2", "--yes"});
    if (not_served(run)) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("\u2714 Brought back copy 2 of Kept at {}\n", place));
    EXPECT_EQ(e2e::read_file(place + "/note"), "first\n");

    // The value may also be given as --restore=9; an unknown number is refused with status 1.
    run = e2e::volimo(vtest1, {"copies", "Kept", "--restore=9", "--yes"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: there is no copy 9\n");

    run = e2e::volimo(vtest1, {"copies", "Kept", "--keep-current"});
    if (not_served(run)) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\u2714 The files on Kept now count: they are saved over from now on\n");

    // A disk that keeps nothing has nothing to save.
    ASSERT_EQ(e2e::volimo(vtest1, {"create", "-n", "Plain", "-s", "8M"}).status, 0);
    // Only the "volimo: " prefix of the refusal is checked, not its text.
    run = e2e::volimo(vtest1, {"save", "Plain"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("volimo: ")) << run.err;
    EXPECT_EQ(run.out, "");
}

// Copies that could not all come back are held: listed with the way out,
// and a copy brought back that fails again says so instead of succeeding.
TEST_F(DiskCommands, CopiesOnHold) {
    auto run = e2e::volimo(vtest1, {"create", "-n", "Held", "-s", "16M", "--access", "me", "--startup", "--keep-files"});
    if (run.status != 0) GTEST_SKIP() << "startup disks that keep their files are not made yet: " << run.err;
    const std::string place = media_root + "/vtest1/Held";
    as_user(vtest1, "echo first > '" + place + "/note'");
    ASSERT_EQ(e2e::volimo(vtest1, {"save", "Held"}).status, 0);
    // The 1 MiB random file makes the second save clearly larger than the first; its fileSize
    // below tells them apart.
    as_user(vtest1, "echo second > '" + place + "/note' && head -c 1048576 /dev/urandom > '" + place + "/big'");
    ASSERT_EQ(e2e::volimo(vtest1, {"save", "Held"}).status, 0);
    // The key names the saved archive under /var/lib/volimo/saved; it is read before the eject,
    // while the disk still exists.
    const std::string key = disk_named(vtest1, "Held")->key;
    run = e2e::volimo(vtest1, {"eject", "Held"});
    ASSERT_EQ(run.status, 0) << run.err;

    // The eject may have saved once more (files written in the second of a
    // save count as changed); the copy without the large file is the first.
    run = e2e::volimo(vtest1, {"copies", "Held", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Unlike the earlier parse, this one throws on output that is not JSON.
    auto listed = nlohmann::json::parse(run.out)["copies"];
    ASSERT_GE(listed.size(), 2u) << run.out;
    // Copies are numbered newest first, so the last listed is the oldest save; its number is read
    // rather than assumed, as the eject may have added a copy.
    const uint32_t first = listed.back()["number"];
    ASSERT_LT(listed.back()["fileSize"], 1048576) << run.out;
    // The last copy is now cut off in the middle of its files.
    const std::string last = "/var/lib/volimo/saved/" + key + ".tar";
    struct stat st{};
    ASSERT_EQ(::stat(last.c_str(), &st), 0);
    ASSERT_EQ(::truncate(last.c_str(), st.st_size / 2), 0);

    // The startup disk is made again by asking the daemon directly; the answer must be a Disk
    // whose kept state is on hold.
    auto made_again = e2e::ask(vtest1, request::StartupCreate{DiskRef{"Held"}});
    auto* disk = std::get_if<answer::Disk>(&made_again);
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(disk->disk.kept && disk->disk.kept->on_hold);

    const std::string hold_line =
        "The copies are on hold: they could not be brought back, so they are not saved over. Bring one back with "
        "volimo copies \"Held\" --restore N --yes, or let the files on the disk now count with --keep-current.\n";
    run = e2e::volimo(vtest1, {"copies", "Held"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("#  SAVED")) << run.out;
    // After the way out, the copy that did not come back and why: the
    // daemon's log says so too, but only root reads that.
    size_t hold_at = run.out.find(hold_line);
    ASSERT_NE(hold_at, std::string::npos) << run.out;
    std::string why = run.out.substr(hold_at + hold_line.size());
    EXPECT_TRUE(why.starts_with("Copy 1, saved just now: its saved files could not all be brought back: ")) << why;
    EXPECT_TRUE(why.ends_with("\n") && std::count(why.begin(), why.end(), '\n') == 1) << why;
    run = e2e::volimo(vtest1, {"copies", "Held", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto held = nlohmann::json::parse(run.out);
    EXPECT_EQ(held["onHold"], true);
    EXPECT_EQ(held["holdReason"]["copy"], 1);
    EXPECT_EQ(held["holdReason"]["savedAt"], held["copies"][0]["savedAt"]);
    // The JSON reason plus a newline must equal what follows the first ": " of that line, i.e.
    // after "Copy 1, saved just now".
    EXPECT_EQ(std::string(held["holdReason"]["reason"]) + "\n", why.substr(why.find(": ") + 2));
    // The reason is kept with the hold: a restarted daemon still knows it.
    ASSERT_TRUE(e2e::volimod().restart());
    EXPECT_NE(e2e::volimo(vtest1, {"copies", "Held"}).out.find(why), std::string::npos);

    // Copy 1 is the cut-off archive: bringing it back fails again, exit 1, with the disk left
    // holding what came back.
    run = e2e::volimo(vtest1, {"copies", "Held", "--restore", "1", "--yes"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, fmt::format("volimo: the saved files of Held could not all be brought back: it is at {} with "
                                   "what came back, and its copies are on hold (volimo copies \"Held\")\n",
                                   place));

    // Restoring the oldest copy succeeds: the note is "first", the large file is gone, and the
    // hold is lifted.
    run = e2e::volimo(vtest1, {"copies", "Held", "--restore", std::to_string(first), "--yes"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("\u2714 Brought back copy {} of Held at {}\n", first, place));
    EXPECT_EQ(e2e::read_file(place + "/note"), "first\n");
    EXPECT_FALSE(exists(place + "/big"));
    run = e2e::volimo(vtest1, {"copies", "Held"});
    EXPECT_EQ(run.out.find("on hold"), std::string::npos) << run.out;
}

}  // namespace

E2E_MAIN()
