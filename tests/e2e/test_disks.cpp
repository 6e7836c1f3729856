// Disks end to end: making, finding, ejecting and erasing them through the
// daemon's socket as different users, checked against the kernel's own view
// (the mount table, the folders and their attributes).
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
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

// Drives the daemon end to end through `e2e::ask` and `e2e::raw_exchange` as the users vtest1,
// vtest2 and root, then checks each answer code against what the kernel shows: the mount table,
// folder modes, owners and `trusted.volimo.*` attributes. The small helpers build requests and
// read the file system directly, so the tests never rely on the daemon's own report alone. The
// `Disks` fixture makes sure the daemon runs before each test and removes every disk afterwards,
// so each test starts from an empty disk list. Sizes are written in multiples of `kMiB`, 2^20
// bytes.
constexpr uint64_t kMiB = 1048576;
// The harness makes /run/media, so the media root is the private one.
const std::string media_root = "/run/media";

// Defaults to a 16 MiB disk for its maker only; most tests pass smaller sizes so several disks fit
// in memory at once.
DiskSpec spec(std::string name, uint64_t size = 16 * kMiB, Access access = Access::me) {
    DiskSpec s;
    s.name = std::move(name);
    s.size = size;
    s.access = access;
    return s;
}

// `free_name` asks the daemon to pick a free name instead of refusing a taken one;
// TwoUsersAtOnceGetFreeNames shows it turning a second "RAMDisk" into "RAMDisk 2".
Answer create(const e2e::User& user, DiskSpec s, bool free_name = false) {
    return e2e::ask(user, request::Create{std::move(s), false, free_name});
}

// `force` lets a busy disk be detached anyway; it does not get past a mount inside the disk, as
// NothingMountedInsideIsPulledAway checks.
Answer eject(const e2e::User& user, DiskRef ref, bool force = false) {
    return e2e::ask(user, request::Eject{std::move(ref), force, std::nullopt});
}

// With `key` set, the disk must also carry that key, otherwise the answer is "no-disk";
// `without_folders` leaves the erased disk empty instead of making its folders again.
Answer erase(const e2e::User& user, DiskRef ref, bool without_folders = false,
             std::optional<std::string> key = std::nullopt) {
    return e2e::ask(user, request::Erase{std::move(ref), without_folders, std::move(key)});
}

std::optional<std::string> xattr(const std::string& path, const char* name) {
    char buffer[4096];
    // `lgetxattr` reads the link itself rather than its target; a missing attribute, a value over
    // 4096 bytes or any other error all come back as nullopt.
    ssize_t n = ::lgetxattr(path.c_str(), name, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

bool exists(const std::string& path) {
    struct stat st{};
    // `lstat` counts a dangling symbolic link as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder made as `user` (through a shell running as the user).
void make_user_folder(const e2e::User& user, const std::string& path) {
    // Running mkdir as the user makes the folder theirs, which the daemon's ownership checks
    // depend on; a failed ASSERT here returns from this helper only.
    auto run = e2e::run_as(user, {"/bin/mkdir", "-p", path});
    ASSERT_EQ(run.status, 0) << run.err;
}

class Disks : public ::testing::Test {
protected:
    // Brings the daemon up if it is not already running; a test does not start without it.
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    // Every test leaves no disk behind.
    void TearDown() override {
        // Forced eject as root reaches every user's disk, whatever its access.
        for (const Disk& disk : e2e::status_of(root).disks) eject(root, DiskRef{disk.id}, true);
        // Then detaches any tmpfs left with source "volimo" that the daemon no longer lists, such
        // as one whose eject was refused.
        for (const auto& line : e2e::mounts())
            if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
    }
};

TEST_F(Disks, MadeForAUserWithItsMountFolderAndAttributes) {
    DiskSpec s = spec("Work", 64 * kMiB);
    s.folders = {"/Temp//cache/", "logs"};
    Disk disk = disk_of(create(vtest1, s));
    const std::string place = media_root + "/vtest1/Work";
    EXPECT_EQ(disk.name, "Work");
    EXPECT_EQ(disk.mount_point, place);
    EXPECT_EQ(disk.size, 64 * kMiB);
    EXPECT_EQ(disk.access, Access::me);
    EXPECT_EQ(disk.owner, vtest1.uid);
    EXPECT_EQ(disk.owner_name, "vtest1");
    EXPECT_TRUE(disk.yours);
    EXPECT_FALSE(disk.at_folder);
    EXPECT_EQ(disk.folders, (std::vector<std::string>{"Temp/cache", "logs"}));
    // The key is 32 lowercase hex characters.
    EXPECT_EQ(disk.key.size(), 32u);
    EXPECT_EQ(disk.key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_GT(disk.root_space, 0u);

    auto lines = e2e::mounts_at(place);
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines.back();
    EXPECT_EQ(line.fs_type, "tmpfs");
    EXPECT_EQ(line.source, "volimo");
    // 64 MiB written in KiB is 64 × 1024 = 65536, hence "size=65536k".
    EXPECT_NE(line.super_options.find("size=65536k"), std::string::npos) << line.line;
    EXPECT_NE(line.super_options.find("mode=700"), std::string::npos) << line.line;
    // The owner's uid and gid are checked as fixed numbers in the superblock options.
    EXPECT_NE(line.super_options.find("uid=61001"), std::string::npos) << line.line;
    EXPECT_NE(line.super_options.find("gid=61001"), std::string::npos) << line.line;
    EXPECT_NE(line.super_options.find("noswap"), std::string::npos) << line.line;
    EXPECT_NE(line.options.find("nosuid"), std::string::npos) << line.line;
    EXPECT_NE(line.options.find("nodev"), std::string::npos) << line.line;

    // The root's attributes, and the folders made as the owner.
    EXPECT_EQ(xattr(place, "trusted.volimo.key"), disk.key);
    // The folder list is stored as a JSON array of the cleaned paths, in the order given.
    EXPECT_EQ(xattr(place, "trusted.volimo.folders"), R"(["Temp/cache","logs"])");
    EXPECT_EQ(xattr(place, "trusted.volimo.at-folder"), std::nullopt);
    EXPECT_EQ(xattr(place, "trusted.volimo.seed"), std::nullopt);
    struct stat st{};
    ASSERT_EQ(::stat((place + "/Temp/cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vtest1.uid);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // The folder under the mount: root's, private, marked. A bind of the
    // parent without its sub-mounts shows it.
    ::mkdir("/tmp/peek", 0700);
    // A bind without MS_REC leaves out the disk mounted at Work, so the bare folder underneath can
    // be looked at.
    ASSERT_EQ(::mount((media_root + "/vtest1").c_str(), "/tmp/peek", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::stat("/tmp/peek/Work", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(xattr("/tmp/peek/Work", "trusted.volimo"), "1");
    ::umount2("/tmp/peek", MNT_DETACH);
    ASSERT_EQ(::stat((media_root + "/vtest1").c_str(), &st), 0);
    // Mode 0711 on the user's media folder lets others pass through it but not list the names of
    // its disks.
    EXPECT_EQ(st.st_mode & 07777, 0711u);

    // Another user sees it, not as theirs.
    auto seen = e2e::status_of(vtest2).disks;
    ASSERT_EQ(seen.size(), 1u);
    // vtest2 sees this access::me disk in its status, marked as not its own.
    EXPECT_FALSE(seen[0].yours);
}

TEST_F(Disks, OpenToAllLivesInTheSharedFolder) {
    // Access::all puts the disk under "RAM disks" in the media root rather than under the user's
    // name.
    Disk disk = disk_of(create(vtest1, spec("Shared", 8 * kMiB, Access::all)));
    EXPECT_EQ(disk.mount_point, media_root + "/RAM disks/Shared");
    EXPECT_EQ(disk.access, Access::all);
    auto lines = e2e::mounts_at(disk.mount_point);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().source, "volimo");
    // The kernel leaves tmpfs's default mode 1777 out of the table.
    struct stat st{};
    ASSERT_EQ(::stat(disk.mount_point.c_str(), &st), 0);
    // The sticky bit in 01777 lets everyone write while each user can delete only their own files.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(st.st_uid, vtest1.uid);
    // Open to all: another user can write on it.
    auto run = e2e::run_as(vtest2, {"/bin/sh", "-c", "echo hi > '" + disk.mount_point + "/note'"});
    EXPECT_EQ(run.status, 0) << run.err;
    // But a folder of theirs on it takes no disk of theirs, which would keep
    // the owner from ever ejecting this one; the owner's own folder may.
    make_user_folder(vtest2, disk.mount_point + "/pin");
    make_user_folder(vtest1, disk.mount_point + "/mine");
    auto at = [&](const e2e::User& user, const std::string& folder) {
        DiskSpec s = spec("x");
        s.folder = folder;
        return create(user, s);
    };
    // vtest2 owns the folder and may write on the disk, yet the daemon still refuses to mount
    // there.
    EXPECT_EQ(code_of_answer(at(vtest2, disk.mount_point + "/pin")), "folder-not-yours");
    Disk inner = disk_of(at(vtest1, disk.mount_point + "/mine"));
    // The inner disk must go first: while it is mounted, the outer one would be refused with
    // "mounts-inside".
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{inner.id})), "done");
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{disk.id})), "done");
}

TEST_F(Disks, AtAFolderOfTheUsersAndItsRefusals) {
    const std::string home = vtest1.home;
    make_user_folder(vtest1, home + "/ram");
    Disk disk = disk_of(create(vtest1, [&] {
        DiskSpec s = spec("ignored");
        s.folder = home + "/ram";
        return s;
    }()));
    EXPECT_EQ(disk.name, "ram");
    EXPECT_EQ(disk.mount_point, home + "/ram");
    EXPECT_TRUE(disk.at_folder);
    EXPECT_EQ(xattr(home + "/ram", "trusted.volimo.at-folder"), "1");

    auto at = [&](const e2e::User& user, const std::string& folder) {
        DiskSpec s = spec("x");
        s.folder = folder;
        return code_of_answer(create(user, s));
    };
    // Already a disk there.
    EXPECT_EQ(at(vtest1, home + "/ram"), "folder-mounted");
    // One hidden file is enough to refuse.
    make_user_folder(vtest1, home + "/full");
    ASSERT_EQ(e2e::run_as(vtest1, {"/bin/touch", home + "/full/.hidden"}).status, 0);
    EXPECT_EQ(at(vtest1, home + "/full"), "folder-not-empty");
    // Another user's folder; root may.
    make_user_folder(vtest2, std::string(vtest2.home) + "/theirs");
    EXPECT_EQ(at(vtest1, std::string(vtest2.home) + "/theirs"), "folder-not-yours");
    // A link anywhere in the path.
    make_user_folder(vtest1, home + "/real/sub");
    ASSERT_EQ(e2e::run_as(vtest1, {"/bin/ln", "-s", home + "/real", home + "/link"}).status, 0);
    EXPECT_EQ(at(vtest1, home + "/link/sub"), "folder-invalid");
    // The link itself is refused too, not just a path running through it.
    EXPECT_EQ(at(vtest1, home + "/link"), "folder-invalid");
    EXPECT_EQ(at(vtest1, "relative/path"), "folder-invalid");
    // The ".." is refused even though the path resolves to an existing folder of the user's.
    EXPECT_EQ(at(vtest1, home + "/real/../real/sub"), "folder-invalid");
    EXPECT_EQ(at(vtest1, home + "/missing"), "folder-missing");
    // Root gets a disk in vtest2's folder where vtest1 got "folder-not-yours".
    EXPECT_EQ(at(root, std::string(vtest2.home) + "/theirs"), "disk");
    // The folder is looked for as the user: behind another user's closed
    // home, a file, a folder and nothing at all get one answer.
    ASSERT_EQ(e2e::run_as(vtest2, {"/bin/sh", "-c", std::string("touch ~/secret && mkdir ~/sub")}).status, 0);
    // The same answer for a file, a folder and a missing name means vtest1 learns nothing about
    // what vtest2's home holds.
    for (const char* probe : {"/secret", "/sub", "/nothing"})
        EXPECT_EQ(at(vtest1, std::string(vtest2.home) + probe), "folder-not-yours") << probe;
    // A NUL would cut the path short.
    auto cut = e2e::raw_exchange(
        vtest1, fmt::format(R"({{"version":1,"request":"create","spec":{{"name":"x","size":1048576,"access":"me","folder":"{}/ram\u0000/x"}}}})",
                            home));
    EXPECT_NE(cut.bytes.find("folder-invalid"), std::string::npos) << cut.bytes << " " << cut.error;

    // Ejecting leaves a folder of the user's in place, empty.
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{disk.id}, true)), "done");
    EXPECT_TRUE(exists(home + "/ram"));
    EXPECT_TRUE(e2e::names_in(home + "/ram").empty());
    EXPECT_TRUE(e2e::mounts_at(home + "/ram").empty());
}

TEST_F(Disks, NamesAndSizesAreChecked) {
    std::string name64(64, 'n'), name65(65, 'n');
    std::string two_byte;
    // Twenty two-byte characters: 40 bytes, well inside the 64 allowed.
    for (int i = 0; i < 20; ++i) two_byte += "\xc3\xa9";
    // 64 is the longest name accepted; 65 is refused.
    EXPECT_EQ(code_of_answer(create(vtest1, spec(name64, 2 * kMiB))), "disk");
    EXPECT_EQ(code_of_answer(create(vtest1, spec(name65, 2 * kMiB))), "name-too-long");
    EXPECT_EQ(disk_of(create(vtest1, spec(two_byte, 2 * kMiB))).name, two_byte);
    EXPECT_EQ(code_of_answer(create(vtest1, spec("a/b", 2 * kMiB))), "name-invalid");
    EXPECT_EQ(code_of_answer(create(vtest1, spec("..", 2 * kMiB))), "name-invalid");
    // A name of only spaces counts as empty.
    EXPECT_EQ(code_of_answer(create(vtest1, spec("   ", 2 * kMiB))), "name-empty");
    // A taken name, ignoring case, unless a free one is asked for.
    EXPECT_EQ(code_of_answer(create(vtest1, spec(std::string(64, 'N'), 2 * kMiB))), "name-taken");

    uint64_t total = e2e::status_of(vtest1).memory.total;
    // One MiB is the smallest size accepted; one byte less is refused.
    EXPECT_EQ(code_of_answer(create(vtest1, spec("small", kMiB - 1))), "too-small");
    EXPECT_EQ(code_of_answer(create(vtest1, spec("small", kMiB))), "disk");
    EXPECT_EQ(code_of_answer(create(vtest1, spec("large", total + 1))), "too-large");
    // Sizes are promises: two disks of 60 % each do not fit, whoever asks.
    uint64_t most = total / 10 * 6;
    EXPECT_EQ(code_of_answer(create(vtest1, spec("first", most))), "disk");
    auto second = create(vtest2, spec("second", most));
    EXPECT_EQ(code_of_answer(second), "no-memory");
    // After that refusal a small disk still fits, so the refused disk holds no memory.
    EXPECT_EQ(code_of_answer(create(vtest1, spec("folder", 2 * kMiB, Access::me))), "disk");
    DiskSpec bad = spec("bad", 2 * kMiB);
    // One bad entry refuses the whole disk even though "ok" alone is fine.
    bad.folders = {"ok", "a/../b"};
    EXPECT_EQ(code_of_answer(create(vtest1, bad)), "folder-to-make-invalid");
}

TEST_F(Disks, TwoUsersAtOnceGetFreeNames) {
    // A few rounds: the two makings meet at a different step each time.
    for (int round = 0; round < 8; ++round) {
        Answer answers[2];
        // Each thread increments `ready` and spins until both have, so the two requests leave at
        // nearly the same moment.
        std::atomic<int> ready{0};
        auto make = [&](int i, const e2e::User& user) {
            ready.fetch_add(1);
            while (ready.load() < 2) {}
            answers[i] = create(user, spec("RAMDisk", 4 * kMiB, Access::all), true);
        };
        std::thread one(make, 0, vtest1), two(make, 1, vtest2);
        one.join();
        two.join();
        // Which thread gets which name is not fixed, so the names are sorted before comparing.
        std::vector<std::string> names{disk_of(answers[0]).name, disk_of(answers[1]).name};
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names, (std::vector<std::string>{"RAMDisk", "RAMDisk 2"})) << "round " << round;
        if (round == 0) {
            // Without asking for a free name, the taken name is refused.
            EXPECT_EQ(code_of_answer(create(vtest1, spec("ramdisk", 4 * kMiB, Access::all))), "name-taken");
        }
        // Root ejects by name; each name is held by a single disk, so there is nothing ambiguous.
        EXPECT_EQ(code_of_answer(eject(root, DiskRef{"RAMDisk"})), "done");
        EXPECT_EQ(code_of_answer(eject(root, DiskRef{"RAMDisk 2"})), "done");
    }
}

TEST_F(Disks, AUserNameNoFolderCanHaveIsRefused) {
    auto answer = create(e2e::vtest_space, spec("Work"));
    EXPECT_EQ(code_of_answer(answer), "failed");
    // The message carries the numeric uid, not the name that cannot be a folder.
    EXPECT_EQ(message_of_answer(answer), "user 61003 has a name no folder can have");
    auto unknown = create(e2e::nobody_known, spec("Work"));
    // A uid with no user entry is refused with its own message.
    EXPECT_EQ(message_of_answer(unknown), "user 61999 is not known");
}

TEST_F(Disks, ReferencesResolveYoursFirst) {
    Disk a = disk_of(create(vtest1, spec("Build", 2 * kMiB)));
    Disk b = disk_of(create(vtest2, spec("build", 2 * kMiB)));
    Disk shared = disk_of(create(vtest1, spec("Shared", 2 * kMiB, Access::all)));
    // Erase answers the disk it found: a harmless way to resolve.
    EXPECT_EQ(disk_of(erase(vtest1, DiskRef{"BUILD"})).id, a.id);
    EXPECT_EQ(disk_of(erase(vtest2, DiskRef{"BUILD"})).id, b.id);
    // Root owns neither, so the two matches stay equal and the reference is refused.
    EXPECT_EQ(code_of_answer(erase(root, DiskRef{"build"})), "ambiguous");
    // A mount point with a trailing slash still resolves.
    EXPECT_EQ(disk_of(erase(vtest1, DiskRef{a.mount_point + "/"})).id, a.id);
    EXPECT_EQ(disk_of(erase(root, DiskRef{std::to_string(b.id)})).id, b.id);
    // A disk named as another disk's ID: the text is the ID.
    Disk named = disk_of(create(vtest2, spec(std::to_string(a.id), 2 * kMiB)));
    EXPECT_EQ(disk_of(erase(root, DiskRef{std::to_string(a.id)})).id, a.id);
    EXPECT_EQ(disk_of(erase(root, DiskRef{a.id})).id, a.id);
    // The text means disk a, which is vtest1's, so vtest2 is refused even though it owns a disk
    // with exactly that name.
    EXPECT_EQ(code_of_answer(erase(vtest2, DiskRef{std::to_string(a.id)})), "not-yours");
    EXPECT_NE(named.id, a.id);
    // Another user's only disk of that name is not yours, not missing.
    EXPECT_EQ(code_of_answer(erase(vtest2, DiskRef{"Shared"})), "not-yours");
    EXPECT_EQ(code_of_answer(erase(vtest2, DiskRef{"Nothing"})), "no-disk");
    (void)shared;
}

TEST_F(Disks, NoUserTouchesAnothersDisk) {
    Disk disk = disk_of(create(vtest1, spec("Private", 2 * kMiB, Access::all)));
    ASSERT_TRUE(e2e::write_file(disk.mount_point + "/keep", "data"));
    // Each way of naming the disk, by ID, by name and by mount point, is tried in turn.
    for (DiskRef ref : {DiskRef{disk.id}, DiskRef{"Private"}, DiskRef{disk.mount_point}}) {
        EXPECT_EQ(code_of_answer(eject(vtest2, ref, true)), "not-yours") << ref.text();
        EXPECT_EQ(code_of_answer(erase(vtest2, ref)), "not-yours") << ref.text();
    }
    // The disk and its file are still there after every refused attempt.
    EXPECT_TRUE(exists(disk.mount_point + "/keep"));
    EXPECT_FALSE(e2e::mounts_at(disk.mount_point).empty());
    // A key that is not the disk's: the disk meant is gone.
    EXPECT_EQ(code_of_answer(erase(vtest1, DiskRef{disk.id}, false, std::string(32, '0'))), "no-disk");
    EXPECT_TRUE(exists(disk.mount_point + "/keep"));
    EXPECT_EQ(code_of_answer(eject(root, DiskRef{"Private"})), "done");
}

TEST_F(Disks, ADiskUnmountedByHandDisappears) {
    Disk disk = disk_of(create(vtest1, spec("Gone", 2 * kMiB)));
    // Detached straight through the kernel, behind the daemon's back.
    ASSERT_EQ(::umount2(disk.mount_point.c_str(), MNT_DETACH), 0);
    // Status follows the mount table, so the disk is gone from the list without any request to the
    // daemon.
    EXPECT_TRUE(e2e::status_of(vtest1).disks.empty());
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{disk.id})), "no-disk");
}

// A mount table that cannot be read is no list of disks: answered as none,
// a client would tell its user that every disk is gone.
TEST_F(Disks, StatusFailsWhenTheMountTableCannotBeRead) {
    Disk disk = disk_of(create(vtest1, spec("Here", 2 * kMiB)));
    // The suite's namespace is its own: an empty /proc hides the table.
    ASSERT_EQ(::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k"), 0);
    Answer answer = e2e::ask(vtest1, request::Status{});
    // /proc comes back before any check, so a failed EXPECT cannot leave it hidden for the steps
    // after.
    ASSERT_EQ(::umount2("/proc", MNT_DETACH), 0);
    EXPECT_EQ(code_of_answer(answer), "failed");
    EXPECT_NE(message_of_answer(answer).find("No such file or directory (os error 2)"), std::string::npos)
        << message_of_answer(answer);
    // With /proc back, the same disk is listed again.
    EXPECT_EQ(e2e::status_of(vtest1).disks.size(), 1u);
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{disk.id})), "done");
}

TEST_F(Disks, ARestartedDaemonTakesItsDisksBack) {
    DiskSpec at_home = spec("x", 2 * kMiB);
    make_user_folder(vtest1, std::string(vtest1.home) + "/kept");
    at_home.folder = std::string(vtest1.home) + "/kept";
    Disk one = disk_of(create(vtest1, spec("One", 2 * kMiB)));
    Disk two = disk_of(create(vtest2, spec("Two", 2 * kMiB, Access::all)));
    Disk three = disk_of(create(vtest1, at_home));
    auto before = e2e::status_of(root).disks;
    // After the restart the disks are read back from the mount table and the root attributes.
    ASSERT_TRUE(e2e::volimod().restart());
    auto after = e2e::status_of(root).disks;
    ASSERT_EQ(after.size(), before.size());
    // Comparing by index needs the list in the same order before and after.
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].key, before[i].key);
        EXPECT_EQ(after[i].mount_point, before[i].mount_point);
        EXPECT_EQ(after[i].owner_name, before[i].owner_name);
        EXPECT_EQ(after[i].at_folder, before[i].at_folder);
    }
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{one.id})), "done");
    EXPECT_EQ(code_of_answer(eject(vtest2, DiskRef{"Two"})), "done");
    // The third disk, at the user's own folder, is ejected by its mount point.
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{three.mount_point})), "done");
    (void)two;
}

TEST_F(Disks, LeftOverFoldersAreRemovedAtStart) {
    Disk disk = disk_of(create(vtest1, spec("Left", 2 * kMiB)));
    // Unmounted behind the daemon's back: the marked folder stays, empty.
    ASSERT_EQ(::umount2(disk.mount_point.c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(exists(disk.mount_point));
    const std::string unmarked = media_root + "/vtest1/Unmarked";
    ASSERT_EQ(::mkdir(unmarked.c_str(), 0700), 0);
    ASSERT_TRUE(e2e::volimod().restart());
    // The marked empty folder is removed at start; the unmarked one is kept.
    EXPECT_FALSE(exists(disk.mount_point));
    EXPECT_TRUE(exists(unmarked));
    // An unmarked empty folder makes its name taken; a marked one is reused.
    EXPECT_EQ(code_of_answer(create(vtest1, spec("Unmarked", 2 * kMiB))), "name-taken");
    ::rmdir(unmarked.c_str());
    Disk again = disk_of(create(vtest1, spec("Again", 2 * kMiB)));
    ASSERT_EQ(::umount2(again.mount_point.c_str(), MNT_DETACH), 0);
    // Had the marked folder counted as taken, the free name would be "Again 2"; the same mount
    // point shows the leftover folder being reused.
    EXPECT_EQ(disk_of(create(vtest1, spec("Again", 2 * kMiB), true)).mount_point, again.mount_point);
}

TEST_F(Disks, EjectRefusesABusyDiskUnlessForced) {
    Disk disk = disk_of(create(vtest1, spec("Busy", 2 * kMiB)));
    pid_t child = ::fork();
    if (child == 0) {
        // `_exit` keeps the child from running the parent's test code and exit handlers if chdir
        // fails.
        if (::chdir(disk.mount_point.c_str()) != 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(1);
    }
    ASSERT_GT(child, 0);
    // Polls until the child's cwd is the disk and its comm reads "sleep"; before the exec, comm
    // still shows the test program's name.
    ASSERT_TRUE(e2e::wait_until([&] {
        // The buffer starts zeroed and readlink is given one byte less, so the result stays
        // NUL-terminated.
        char cwd[4096] = {};
        ::readlink(fmt::format("/proc/{}/cwd", child).c_str(), cwd, sizeof cwd - 1);
        auto comm = e2e::read_file(fmt::format("/proc/{}/comm", child));
        return std::string_view(cwd) == disk.mount_point && comm && comm->starts_with("sleep");
    }));
    auto busy = eject(vtest1, DiskRef{"Busy"});
    EXPECT_EQ(code_of_answer(busy), "busy");
    // The programs keeping the disk busy are named in the refusal; "sleep" must be among them.
    if (auto* refused = std::get_if<answer::Refused>(&busy)) {
        if (auto* b = std::get_if<problem::Busy>(&refused->problem)) {
            EXPECT_NE(std::find(b->programs.begin(), b->programs.end(), "sleep"), b->programs.end());
        }
    }
    EXPECT_FALSE(e2e::mounts_at(disk.mount_point).empty());
    // Forced: the disk leaves its folder at once; the program keeps its folder.
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{"Busy"}, true)), "done");
    EXPECT_TRUE(e2e::mounts_at(disk.mount_point).empty());
    EXPECT_FALSE(exists(disk.mount_point));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(Disks, NothingMountedInsideIsPulledAway) {
    Disk disk = disk_of(create(vtest1, spec("Outer", 4 * kMiB)));
    ASSERT_EQ(::mkdir((disk.mount_point + "/inner").c_str(), 0755), 0);
    ASSERT_TRUE(e2e::write_file(disk.mount_point + "/file", "x"));
    // A bind of /tmp inside the disk is a mount the daemon refuses to pull away.
    ASSERT_EQ(::mount("/tmp", (disk.mount_point + "/inner").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{disk.id})), "mounts-inside");
    // Force does not get past a mount inside, and neither does erase.
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{disk.id}, true)), "mounts-inside");
    EXPECT_EQ(code_of_answer(erase(vtest1, DiskRef{disk.id})), "mounts-inside");
    EXPECT_TRUE(exists(disk.mount_point + "/file"));
    ASSERT_EQ(::umount2((disk.mount_point + "/inner").c_str(), MNT_DETACH), 0);
    // Once the inner mount is gone, the forced eject succeeds.
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{disk.id}, true)), "done");
    EXPECT_FALSE(exists(disk.mount_point));
    EXPECT_TRUE(e2e::status_of(vtest1).disks.empty());
    // Twice: the second finds nothing.
    EXPECT_EQ(code_of_answer(eject(vtest1, DiskRef{disk.id}, true)), "no-disk");
}

TEST_F(Disks, EraseKeepsTheDiskAndMakesItsFoldersAgain) {
    DiskSpec s = spec("Scratch", 4 * kMiB);
    s.folders = {"cache/deep", "tmp"};
    Disk disk = disk_of(create(vtest1, s));
    // The user fills the disk with nested folders, a hidden file, a symbolic link and a fifo, so
    // erase meets more than plain files.
    ASSERT_EQ(e2e::run_as(vtest1, {"/bin/sh", "-c",
                                    "cd '" + disk.mount_point + "' && mkdir -p a/b/c && echo x > a/b/c/f && "
                                    "echo y > .hidden && ln -s /etc link && mkfifo pipe"}).status,
              0);
    // Erased by name with the right key; the ID and key stay the same.
    Disk erased = disk_of(erase(vtest1, DiskRef{"Scratch"}, false, disk.key));
    EXPECT_EQ(erased.id, disk.id);
    EXPECT_EQ(erased.key, disk.key);
    // Only the top level of each folder to make is left: "cache" and "tmp", with "deep" inside
    // "cache".
    EXPECT_EQ(e2e::names_in(disk.mount_point), (std::vector<std::string>{"cache", "tmp"}));
    struct stat st{};
    ASSERT_EQ(::stat((disk.mount_point + "/cache/deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vtest1.uid);

    // Without folders, the disk is left empty but its key attribute stays on the root.
    Disk bare = disk_of(erase(vtest1, DiskRef{disk.id}, true));
    EXPECT_EQ(bare.id, disk.id);
    EXPECT_TRUE(e2e::names_in(disk.mount_point).empty());
    EXPECT_EQ(xattr(disk.mount_point, "trusted.volimo.key"), disk.key);
}

}  // namespace

// Supplies the harness's main for this suite.
E2E_MAIN()
