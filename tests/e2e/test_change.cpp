// Changing a mounted disk end to end: renaming with files held open, folders
// to make, seeds that follow a renamed disk, resizing against what the files
// take, the order of a configure's changes, and the command lines' words.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::code_of_answer;
using e2e::disk_of;
using e2e::message_of_answer;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;

// One mebibyte, 2^20 bytes; sizes below are multiples of it, so the default 16 * kMiB is 16777216
// bytes.
constexpr uint64_t kMiB = 1048576;

// Only the name and size are set; every other field keeps its default, and tests that need a
// folder, seed or folders to make set them on the result.
DiskSpec spec(std::string name, uint64_t size = 16 * kMiB) {
    DiskSpec s;
    s.name = std::move(name);
    s.size = size;
    return s;
}

// Asks the daemon as `user` and takes the Disk out of its answer; `startup` true also records the
// disk as a startup disk, which later tests read back from status.
Disk create(const e2e::User& user, DiskSpec s, bool startup = false) {
    return disk_of(e2e::ask(user, request::Create{std::move(s), startup, false}));
}

// Returns the whole Answer rather than a Disk, so a test can read a refusal's code with
// code_of_answer or take the changed disk with disk_of.
Answer configure(const e2e::User& user, uint64_t id, DiskChange change) {
    return e2e::ask(user, request::Configure{DiskRef{id}, std::move(change), std::nullopt});
}

// lstat rather than stat, so a symbolic link counts even when what it points to is gone; any
// failure of the call, not only a missing path, gives false.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// mkdir runs as `user`, so the folder and any parents it makes are theirs; -p also makes a folder
// that is already there no error.
void make_user_folder(const e2e::User& user, const std::string& path) {
    auto run = e2e::run_as(user, {"/bin/mkdir", "-p", path});
    ASSERT_EQ(run.status, 0) << run.err;
}

// Writes `bytes` bytes of a file on a disk as its owner.
void fill(const e2e::User& user, const std::string& path, uint64_t bytes) {
    // dd writes bytes / 65536 blocks of 64 KiB, so the size is rounded down to whole blocks: 4 *
    // kMiB gives count=64, exactly 4194304 bytes, while anything under 65536 gives count=0 and an
    // empty file.
    auto run = e2e::run_as(user, {"/bin/dd", "if=/dev/zero", "of=" + path, "bs=65536",
                                  fmt::format("count={}", bytes / 65536)});
    ASSERT_EQ(run.status, 0) << run.err;
}

// Each test starts with the daemon up and ends with vtest1's startup entries, every disk and every
// leftover volimo mount gone.
class Change : public ::testing::Test {
protected:
    // Without a running daemon nothing here can be measured, so a failure stops the test at once.
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    // Startup entries are removed by name and key, then root, who sees every user's disks, ejects
    // them all; mounts that still name volimo as their source are detached last.
    void TearDown() override {
        for (const auto& item : e2e::status_of(vtest1).startup)
            e2e::ask(vtest1, request::StartupRemove{DiskRef{item.spec.name}, item.key});
        for (const Disk& disk : e2e::status_of(root).disks)
            e2e::ask(root, request::Eject{DiskRef{disk.id}, true, std::nullopt});
        auto lines = e2e::mounts();
        // Mounts are walked from the last one back, so a mount made on top of another is detached
        // before the one beneath it; MNT_DETACH lets even a busy mount go.
        for (auto line = lines.rbegin(); line != lines.rend(); ++line)
            if (line->source == "volimo") ::umount2(line->mount_point.c_str(), MNT_DETACH);
    }
};

TEST_F(Change, RenamingKeepsOpenFilesAndGivesANewID) {
    Disk disk = create(vtest1, spec("Old"));
    ASSERT_TRUE(e2e::write_file("/run/media/vtest1/Old/notes.txt", "first words"));
    // Opened read-write before the rename and kept open across it, so pwrite and pread below prove
    // the open file survives.
    base::Fd held(::open("/run/media/vtest1/Old/notes.txt", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held.valid());

    DiskChange change;
    // Spaces around the name are dropped: the answer names the disk "New".
    change.name = " New ";
    Disk renamed = disk_of(configure(vtest1, disk.id, change));
    EXPECT_EQ(renamed.name, "New");
    EXPECT_EQ(renamed.mount_point, "/run/media/vtest1/New");
    // A rename gives the disk a new ID but keeps its key; the old mount point and even its folder
    // are gone.
    EXPECT_NE(renamed.id, disk.id);
    EXPECT_EQ(renamed.key, disk.key);
    EXPECT_FALSE(e2e::mounts_at("/run/media/vtest1/New").empty());
    EXPECT_TRUE(e2e::mounts_at("/run/media/vtest1/Old").empty());
    EXPECT_FALSE(exists("/run/media/vtest1/Old"));

    // The file held open is the same file, still open and readable.
    ASSERT_EQ(::pwrite(held.get(), "FIRST", 5, 0), 5);
    char buffer[32] = {};
    ASSERT_EQ(::pread(held.get(), buffer, sizeof buffer, 0), 11);
    EXPECT_EQ(std::string(buffer, 11), "FIRST words");
    EXPECT_EQ(e2e::read_file("/run/media/vtest1/New/notes.txt").value_or("?"), "FIRST words");
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_EQ(status.disks[0].id, renamed.id);

    // The same name changes nothing, not even the ID.
    change.name = "New";
    Disk same = disk_of(configure(vtest1, renamed.id, change));
    EXPECT_EQ(same.id, renamed.id);

    // Another of the user's disks holds the name.
    Disk other = create(vtest1, spec("Other"));
    // "other" differs from the disk "Other" only in case and is still refused as taken; vtest2
    // touching vtest1's disk is refused before any name is weighed.
    change.name = "other";
    EXPECT_EQ(code_of_answer(configure(vtest1, renamed.id, change)), "name-taken");
    EXPECT_EQ(code_of_answer(configure(vtest2, other.id, change)), "not-yours");
}

// A disk made at a user's own folder is named after that folder, so the spec's name goes unused
// and a rename is refused.
TEST_F(Change, ADiskAtAFolderOfTheUsersKeepsItsName) {
    make_user_folder(vtest1, "/tmp/home/vtest1/here");
    DiskSpec s = spec("ignored");
    s.folder = "/tmp/home/vtest1/here";
    Disk disk = create(vtest1, s);
    DiskChange change;
    change.name = "There";
    EXPECT_EQ(code_of_answer(configure(vtest1, disk.id, change)), "named-as-folder");
}

// The seed lies on disk Src; renaming Src must rewrite the seed's path both in the startup entry
// and in the mounted disk.
TEST_F(Change, AStartupDisksSeedFollowsTheDiskItLiesOn) {
    Disk source = create(vtest1, spec("Src"));
    make_user_folder(vtest1, "/run/media/vtest1/Src/seed");
    DiskSpec s = spec("Seeded");
    s.seed = "/run/media/vtest1/Src/seed";
    Disk seeded = create(vtest1, s, true);
    ASSERT_EQ(seeded.seed.value_or("?"), "/run/media/vtest1/Src/seed");

    DiskChange change;
    change.name = "Src2";
    Disk renamed = disk_of(configure(vtest1, source.id, change));
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.startup.size(), 1u);
    EXPECT_EQ(status.startup[0].spec.seed.value_or("?"), "/run/media/vtest1/Src2/seed");
    for (const Disk& disk : status.disks) {
        if (disk.name == "Seeded") {
            EXPECT_EQ(disk.seed.value_or("?"), "/run/media/vtest1/Src2/seed");
        }
    }

    // It is made again from the seed's new place.
    ASSERT_EQ(code_of_answer(e2e::ask(vtest1, request::Eject{DiskRef{seeded.id}, true, std::nullopt})), "done");
    // StartupCreate makes the disk again from its startup entry; the message after the check is
    // only built when the check fails, that is when seed_problem holds a value.
    Disk again = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{std::string("Seeded")}}));
    EXPECT_FALSE(again.seed_problem.has_value()) << *again.seed_problem;
    EXPECT_EQ(again.seed.value_or("?"), "/run/media/vtest1/Src2/seed");
    (void)renamed;
}

// The disk is a startup disk, so the test also sees the entry's size follow a resize.
TEST_F(Change, ResizingAgainstWhatTheFilesTake) {
    Disk disk = create(vtest1, spec("Big", 16 * kMiB), true);
    fill(vtest1, "/run/media/vtest1/Big/data", 4 * kMiB);
    // The used figure is taken from status rather than assumed, since the disk may use more than
    // the 4 MiB written.
    uint64_t used = 0;
    for (const Disk& d : e2e::status_of(vtest1).disks)
        if (d.id == disk.id) used = d.used;
    ASSERT_GE(used, 4 * kMiB);

    // One byte below what the files take is refused; exactly that much is taken, and unlike a
    // rename the ID stays.
    auto below = e2e::ask(vtest1, request::Resize{DiskRef{disk.id}, used - 1});
    EXPECT_EQ(code_of_answer(below), "below-used");
    Disk exact = disk_of(e2e::ask(vtest1, request::Resize{DiskRef{disk.id}, used}));
    EXPECT_EQ(exact.size, used);
    EXPECT_EQ(exact.id, disk.id);
    // The startup entry follows the size.
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.startup.size(), 1u);
    EXPECT_EQ(status.startup[0].spec.size, used);

    // A disk out of swap stays out of it.
    auto lines = e2e::mounts_at("/run/media/vtest1/Big");
    ASSERT_FALSE(lines.empty());
    // Whether the mount had noswap before growing is recorded, and the same must hold after,
    // whichever it was.
    bool noswap = lines.back().super_options.find("noswap") != std::string::npos;
    Disk grown = disk_of(e2e::ask(vtest1, request::Resize{DiskRef{disk.id}, 32 * kMiB}));
    EXPECT_EQ(grown.size, 32 * kMiB);
    lines = e2e::mounts_at("/run/media/vtest1/Big");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().super_options.find("noswap") != std::string::npos, noswap) << lines.back().line;
    // The 4 MiB file is still whole after both resizes.
    EXPECT_EQ(e2e::read_file("/run/media/vtest1/Big/data").value_or("").size(), 4 * kMiB);
}

// The rename comes before the folders, so it stays when the folders are refused; "ok", listed
// before "../bad", is not made either.
TEST_F(Change, ConfigureStopsAtTheFirstRefusalKeepingEarlierChanges) {
    Disk disk = create(vtest1, spec("Plain"));
    DiskChange change;
    change.name = "Renamed";
    change.folders = std::vector<std::string>{"ok", "../bad"};
    auto answer = configure(vtest1, disk.id, change);
    EXPECT_EQ(code_of_answer(answer), "folder-to-make-invalid");
    EXPECT_FALSE(e2e::mounts_at("/run/media/vtest1/Renamed").empty());
    EXPECT_FALSE(exists("/run/media/vtest1/Renamed/ok"));

    // keepFiles needs a startup disk; turning startup on first lets it pass.
    DiskChange keep;
    keep.keep_files = true;
    // The rename above gave the disk a new ID, so it is read back from status, where it is the
    // only disk.
    uint64_t id = e2e::status_of(vtest1).disks.at(0).id;
    // keep_files alone is refused; with startup on, 21 copies are too many and 3 pass.
    EXPECT_EQ(code_of_answer(configure(vtest1, id, keep)), "keep-needs-startup");
    keep.startup = true;
    keep.copies = 21;
    EXPECT_EQ(code_of_answer(configure(vtest1, id, keep)), "too-many-copies");
    keep.copies = 3;
    Disk kept = disk_of(configure(vtest1, id, keep));
    EXPECT_TRUE(kept.startup);
    ASSERT_TRUE(kept.kept.has_value());
    EXPECT_EQ(kept.kept->copies, 3u);

    // Startup off removes the entry; the disk stays.
    DiskChange off;
    off.startup = false;
    // Turning startup off drops the startup entry and what was kept; the mounted disk itself
    // stays.
    Disk plain = disk_of(e2e::ask(vtest1, request::ConfigureIfNoCopies{DiskRef{id}, off, std::nullopt}));
    EXPECT_FALSE(plain.startup);
    EXPECT_FALSE(plain.kept.has_value());
    EXPECT_TRUE(e2e::status_of(vtest1).startup.empty());
}

// Each word of the command line is checked by the exact line it prints and its exit code.
TEST_F(Change, TheCommandLinesWords) {
    create(vtest1, spec("Work"));
    auto run = e2e::volimo(vtest1, {"folders", "Work", "cache", "tmp/x"});
    EXPECT_EQ(run.status, 0) << run.err;
    // "tmp/x" is made with its parent and belongs to the user, not the daemon.
    EXPECT_EQ(run.out, "✔ Work makes cache, tmp/x whenever it is made\n");
    EXPECT_TRUE(exists("/run/media/vtest1/Work/tmp/x"));
    struct stat st{};
    ASSERT_EQ(::stat("/run/media/vtest1/Work/tmp/x", &st), 0);
    EXPECT_EQ(st.st_uid, vtest1.uid);

    run = e2e::volimo(vtest1, {"folders", "Work", "--none"});
    EXPECT_EQ(run.out, "✔ Work makes no folders now\n") << run.err;

    make_user_folder(vtest1, "/tmp/home/vtest1/seed");
    // A relative seed is printed back as /tmp/home/vtest1/seed; a missing one and /root both fail
    // with exit code 1.
    run = e2e::volimo(vtest1, {"seed", "Work", "seed"});
    EXPECT_EQ(run.out, "✔ /tmp/home/vtest1/seed is copied onto Work whenever it is made\n") << run.err;
    run = e2e::volimo(vtest1, {"seed", "Work", "missing"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("missing: No such file or directory"), std::string::npos) << run.err;
    run = e2e::volimo(vtest1, {"seed", "Work", "/root"});
    EXPECT_EQ(run.status, 1) << run.out;
    run = e2e::volimo(vtest1, {"seed", "Work", "--none"});
    EXPECT_EQ(run.out, "✔ Nothing is copied onto Work now\n") << run.err;

    // keep fails until the disk is a startup disk.
    run = e2e::volimo(vtest1, {"keep", "Work"});
    EXPECT_EQ(run.status, 1);
    run = e2e::volimo(vtest1, {"startup", "add", "Work"});
    EXPECT_EQ(run.out, "✔ Work is made again, empty, each time the computer starts\n") << run.err;
    run = e2e::volimo(vtest1, {"keep", "Work", "--copies", "4"});
    EXPECT_EQ(run.out, "✔ Work keeps its files, and 4 earlier copies of them\n") << run.err;
    run = e2e::volimo(vtest1, {"startup"});
    EXPECT_EQ(run.out, "Work  16 MB, keeps its files, not saved yet\n") << run.err;
    run = e2e::volimo(vtest1, {"keep", "Work", "--off"});
    EXPECT_EQ(run.out,
              "✔ Work no longer keeps its files: it is made empty; its saved copies stay while it is a startup disk\n")
        << run.err;

    run = e2e::volimo(vtest1, {"resize", "Work", "32M"});
    EXPECT_EQ(run.out, "✔ Work is 32 MB now, 0 bytes of it used\n") << run.err;
    run = e2e::volimo(vtest1, {"rename", "Work", "Play"});
    EXPECT_EQ(run.out, "✔ Renamed it Play: /run/media/vtest1/Play\n") << run.err;

    run = e2e::volimo(vtest1, {"startup", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"name\": \"Play\""), std::string::npos) << run.out;
    run = e2e::volimo(vtest1, {"eject", "Play"});
    // After the eject the entry stays and is shown as absent; startup create finds it by "play" in
    // lower case.
    run = e2e::volimo(vtest1, {"startup", "list"});
    EXPECT_EQ(run.out, "Play  32 MB (not there now)\n") << run.err;
    run = e2e::volimo(vtest1, {"startup", "create", "play"});
    EXPECT_EQ(run.out, "✔ Made Play at /run/media/vtest1/Play: 32 MB\n") << run.err;
    run = e2e::volimo(vtest1, {"startup", "remove", "Play"});
    EXPECT_EQ(run.out, "✔ Play is no longer made at startup\n") << run.err;
    run = e2e::volimo(vtest1, {"startup"});
    EXPECT_EQ(run.out, "You have no startup disks.\n") << run.err;
}

// Folders removed by hand are made again as the owner's; another user asking gets not-yours.
TEST_F(Change, MakeFoldersMakesThemAgainAsTheOwner) {
    DiskSpec s = spec("Folders");
    s.folders = {"a/b", "c"};
    Disk disk = create(vtest1, s);
    ASSERT_EQ(::rmdir("/run/media/vtest1/Folders/a/b"), 0);
    ASSERT_EQ(::rmdir("/run/media/vtest1/Folders/c"), 0);
    Disk again = disk_of(e2e::ask(vtest1, request::MakeFolders{DiskRef{disk.id}}));
    EXPECT_EQ(again.folders, (std::vector<std::string>{"a/b", "c"}));
    struct stat st{};
    ASSERT_EQ(::stat("/run/media/vtest1/Folders/a/b", &st), 0);
    EXPECT_EQ(st.st_uid, vtest1.uid);
    EXPECT_TRUE(exists("/run/media/vtest1/Folders/c"));
    EXPECT_EQ(code_of_answer(e2e::ask(vtest2, request::MakeFolders{DiskRef{disk.id}})), "not-yours");
}

}  // namespace

E2E_MAIN()
