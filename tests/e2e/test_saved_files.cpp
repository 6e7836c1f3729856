// `save` to a file and `load` as users run them: a disk's tree written into
// a file of the user's, locked or not, and put back on a new disk or over an
// existing one; passwords from a terminal and from standard input; files
// that must be refused before any disk is touched.
#include <algorithm>
#include <cstring>
#include <map>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::root;
using e2e::vtest1;

constexpr uint64_t kMiB = 1048576;
const std::string home = vtest1.home;

// A shell line run as the user, which must succeed.
void as_user(const std::string& line) { e2e::as_user(vtest1, line); }

Disk make_disk(const std::string& name, uint64_t size) {
    DiskSpec spec;
    spec.name = name;
    spec.size = size;
    return e2e::disk_of(e2e::ask(vtest1, request::Create{spec, false, false}));
}

std::optional<Disk> disk_named(const std::string& name) { return e2e::disk_named(vtest1, name); }

size_t disk_count() { return e2e::status_of(root).disks.size(); }

// Every entry below `folder` (the folder itself left out, since a load onto
// an existing disk keeps that disk's root) as one line of what a restore
// must bring back: type, mode, size, time, links, link target and content.
// Owners are checked apart: a load gives every file to the user who loads.
std::map<std::string, std::string> tree_of(const std::string& folder, std::string relative = "") {
    std::map<std::string, std::string> tree;
    for (const std::string& name : e2e::names_in(folder + relative)) {
        std::string path = relative + "/" + name;
        struct stat st{};
        if (::lstat((folder + path).c_str(), &st) != 0) {
            tree[path] = "unreadable";
            continue;
        }
        std::string line = fmt::format("mode {:o} time {}.{} links {}", st.st_mode, st.st_mtim.tv_sec,
                                       st.st_mtim.tv_nsec, S_ISDIR(st.st_mode) ? 0 : st.st_nlink);
        if (S_ISREG(st.st_mode))
            line += fmt::format(" size {} content {}", st.st_size,
                                std::hash<std::string>{}(e2e::read_file(folder + path).value_or("?")));
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink((folder + path).c_str(), target, sizeof target);
            line += " to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
        tree[path] = line;
        if (S_ISDIR(st.st_mode)) tree.merge(tree_of(folder, path));
    }
    return tree;
}

// Owners that are not `user` below `folder`.
std::vector<std::string> not_owned_by(const e2e::User& user, const std::string& folder, std::string relative = "") {
    std::vector<std::string> others;
    for (const std::string& name : e2e::names_in(folder + relative)) {
        std::string path = relative + "/" + name;
        struct stat st{};
        if (::lstat((folder + path).c_str(), &st) != 0 || st.st_uid != user.uid || st.st_gid != user.gid)
            others.push_back(path);
        if (S_ISDIR(st.st_mode))
            for (auto& other : not_owned_by(user, folder, path)) others.push_back(other);
    }
    return others;
}

uint64_t allocated(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : UINT64_MAX;
}

e2e::RunOptions typed_in(std::string input) {
    e2e::RunOptions options;
    options.input = std::move(input);
    return options;
}

// The words of `stty -a` for the terminal the program ran on.
bool echo_is_on(const std::string& stty) {
    for (size_t at = stty.find("echo"); at != std::string::npos; at = stty.find("echo", at + 1)) {
        bool starts = at == 0 || stty[at - 1] == ' ' || stty[at - 1] == '\n';
        bool ends = at + 4 == stty.size() || stty[at + 4] == ' ' || stty[at + 4] == '\n' || stty[at + 4] == ';';
        if (starts && ends) return true;
    }
    return false;
}

class SavedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(e2e::volimod().ensure());
        work = make_disk("Work", 64 * kMiB);
        ASSERT_FALSE(work.mount_point.empty());
        fill(work.mount_point);
    }

    void TearDown() override {
        for (const auto& line : e2e::mounts())
            if (line.source == "e2e-over") ::umount2(line.mount_point.c_str(), MNT_DETACH);
        for (const Disk& disk : e2e::status_of(root).disks)
            e2e::ask(root, request::Eject{DiskRef{disk.id}, true, std::nullopt});
        for (const auto& line : e2e::mounts())
            if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
        as_user(fmt::format("rm -f '{}'/*.vsave", home));
    }

    // Folders with their own modes, a private file, links of both kinds, an
    // empty file, one with old times, 6 MB of data, a 24 MB file that is
    // mostly holes, and a file root put there for the user to read.
    static void fill(const std::string& at) {
        as_user(fmt::format(
            "cd '{}' && mkdir -p docs/deep/er && chmod 0750 docs && echo note > docs/note && chmod 0600 docs/note && "
            "ln -s docs/note link && ln -s /nowhere dangling && ln docs/note docs/deep/hard && : > empty && "
            "echo old > docs/deep/er/old && touch -d '2001-02-03 04:05:06.789' docs/deep/er/old && "
            "head -c 6291456 /dev/urandom > data && truncate -s 24M sparse && "
            "printf start | dd of=sparse conv=notrunc 2>/dev/null && "
            "printf middle | dd of=sparse bs=1 seek=12582912 conv=notrunc 2>/dev/null && "
            "printf end | dd of=sparse bs=1 seek=25165821 conv=notrunc 2>/dev/null && "
            "touch -d '1999-12-31 23:59:59' docs/deep",
            at));
        ASSERT_TRUE(e2e::write_file(at + "/from-root", "root's\n", 0644));
        ASSERT_EQ(::chown((at + "/from-root").c_str(), 0, 0), 0);
    }

    // `save Work <file>` with a password from standard input.
    static void save_locked(const std::string& file, const std::string& password = "right one") {
        auto run = e2e::volimo(vtest1, {"save", "Work", file, "--password-stdin"}, typed_in(password + "\n"));
        ASSERT_EQ(run.status, 0) << run.err;
    }

    Disk work;
};

TEST_F(SavedFiles, ATreeComesBackOnANewDiskAndOverAnExistingOne) {
    auto before = tree_of(work.mount_point);
    ASSERT_EQ(before.size(), 12u);

    auto saved = e2e::volimo(vtest1, {"save", "Work", "work.vsave", "--password-stdin"}, typed_in("pässwört\r\n"));
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "✔ Saved the files of Work to work.vsave, locked with the password\n");
    struct stat file{};
    ASSERT_EQ(::stat((home + "/work.vsave").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, vtest1.uid);
    // Holes stay holes in the file too: far below the 24 MB of the sparse one.
    EXPECT_LT(static_cast<uint64_t>(file.st_size), 8 * kMiB);
    EXPECT_EQ(e2e::read_file(home + "/work.vsave")->find("docs/note"), std::string::npos)
        << "a locked file shows no names";

    // A new disk: the saved name is taken, so the next free one.
    auto loaded = e2e::volimo(vtest1, {"load", "work.vsave", "--password-stdin"}, typed_in("pässwört\n"));
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    auto copy = disk_named("Work 2");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(loaded.out, fmt::format("✔ Loaded the files of work.vsave onto Work 2: {}\n", copy->mount_point));
    EXPECT_EQ(copy->size, work.size);
    EXPECT_EQ(copy->access, work.access);
    EXPECT_EQ(tree_of(copy->mount_point), before);
    EXPECT_EQ(not_owned_by(vtest1, copy->mount_point), std::vector<std::string>{});
    EXPECT_LT(allocated(copy->mount_point + "/sparse"), 1 * kMiB);

    // An existing disk, too small and holding files of its own: they go, it
    // grows to what the files need, and its folders to make come back.
    DiskSpec spec;
    spec.name = "Other";
    spec.size = 4 * kMiB;
    spec.folders = {"made"};
    Disk other = e2e::disk_of(e2e::ask(vtest1, request::Create{spec, false, false}));
    as_user(fmt::format("echo mine > '{}/mine'", other.mount_point));
    loaded = e2e::volimo(vtest1, {"load", "work.vsave", "Other", "--yes", "--password-stdin"}, typed_in("pässwört\n"));
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.out, fmt::format("✔ Loaded the files of work.vsave onto Other: {}\n", other.mount_point));
    auto after = tree_of(other.mount_point);
    ASSERT_TRUE(after.contains("/made"));
    after.erase("/made");
    EXPECT_EQ(after, before);
    EXPECT_GT(disk_named("Other")->size, 4 * kMiB);
    EXPECT_EQ(disk_named("Other")->key, other.key);
}

TEST_F(SavedFiles, UnlockedFilesAndTheFileAlreadyThere) {
    auto saved = e2e::volimo(vtest1, {"save", "Work", "open.vsave", "--no-encryption"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "✔ Saved the files of Work to open.vsave, not locked with a password\n");

    // No password is asked for, so none is needed on standard input.
    auto loaded = e2e::volimo(vtest1, {"load", "open.vsave"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    ASSERT_TRUE(disk_named("Work 2").has_value());
    EXPECT_EQ(tree_of(disk_named("Work 2")->mount_point), tree_of(work.mount_point));

    auto again = e2e::volimo(vtest1, {"save", "Work", "open.vsave", "--no-encryption"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "volimo: open.vsave is there already: add --force to save over it\n");
    auto forced = e2e::volimo(vtest1, {"save", "Work", "open.vsave", "--force"}, e2e::RunOptions{});
    EXPECT_EQ(forced.status, 1) << "the terminal is asked, and there is none";
    EXPECT_EQ(forced.err, "volimo: no terminal to ask for the password on: give it with --password-stdin\n");
    forced = e2e::volimo(vtest1, {"save", "Work", "open.vsave", "--force", "--password-stdin"}, typed_in("pw\n"));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "✔ Saved the files of Work to open.vsave, locked with the password\n");

    // A mistake in the command is told apart from a failure.
    EXPECT_EQ(e2e::volimo(vtest1, {"load", "open.vsave", "Work"}).status, 64);
    EXPECT_EQ(e2e::volimo(vtest1, {"save", "Work", "x.vsave", "--no-encryption", "--password-stdin"}).status, 64);
}

// A save that fails, with --force or without, leaves the user's folder as
// it was: a file saved over keeps its bytes, and no new file is left.
TEST_F(SavedFiles, AFailedSaveLeavesTheFileThatWasThere) {
    ASSERT_TRUE(e2e::write_file(work.mount_point + "/secret", "root's alone\n", 0600));
    ASSERT_TRUE(e2e::write_file(home + "/kept.vsave", "precious\n", 0640));
    ASSERT_EQ(::chown((home + "/kept.vsave").c_str(), vtest1.uid, vtest1.gid), 0);
    const std::vector<std::string> before = e2e::names_in(home);
    for (const char* file : {"kept.vsave", "new.vsave"}) {
        SCOPED_TRACE(file);
        auto run = e2e::volimo(vtest1, {"save", "Work", file, "--no-encryption", "--force"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, fmt::format("volimo: the files of Work could not be saved to {}: secret: Permission "
                                       "denied (os error 13)\n",
                                       file));
        EXPECT_EQ(e2e::names_in(home), before);
    }
    EXPECT_EQ(e2e::read_file(home + "/kept.vsave"), "precious\n");
    struct stat kept{};
    ASSERT_EQ(::stat((home + "/kept.vsave").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0640u);

    // Once the disk can be read, --force puts the new file in its place.
    ::unlink((work.mount_point + "/secret").c_str());
    auto forced = e2e::volimo(vtest1, {"save", "Work", "kept.vsave", "--no-encryption", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(e2e::names_in(home), before);
    ASSERT_EQ(::stat((home + "/kept.vsave").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
    EXPECT_TRUE(e2e::volimo(vtest1, {"load", "kept.vsave"}).status == 0);
}

// A folder on a file system that fills up as the locked file is written:
// the writing fails on the thread that writes while the others seal and
// digest, and the save fails as any other, leaving what was there.
TEST_F(SavedFiles, ASaveThatFillsItsFileSystemLeavesTheFileThatWasThere) {
    const std::string full = home + "/full";
    as_user(fmt::format("mkdir -p '{}'", full));
    ASSERT_EQ(::mount("e2e-over", full.c_str(), "tmpfs", 0, "size=2m,mode=0777"), 0);
    as_user(fmt::format("echo precious > '{}/kept.vsave'", full));
    for (const char* file : {"full/kept.vsave", "full/new.vsave"}) {
        SCOPED_TRACE(file);
        auto run = e2e::volimo(vtest1, {"save", "Work", file, "--password-stdin", "--force"}, typed_in("right one\n"));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, fmt::format("volimo: the files of Work could not be saved to {}: No space left on device "
                                       "(os error 28)\n",
                                       file));
        EXPECT_EQ(e2e::names_in(full), std::vector<std::string>{"kept.vsave"});
        EXPECT_EQ(e2e::read_file(full + "/kept.vsave"), "precious\n");
    }
}

// One file whose records the reader would refuse: the save says which file,
// and no file is left that a load could never read.
TEST_F(SavedFiles, AFileTheReaderWouldRefuseIsNamedAndNothingIsWritten) {
    const std::string big = work.mount_point + "/big";
    ASSERT_TRUE(e2e::write_file(big, "data"));
    std::string value(65536, 'v');
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(::setxattr(big.c_str(), fmt::format("user.a{}", i).c_str(), value.data(), value.size(), 0), 0)
            << i << ": " << std::strerror(errno);
    auto run = e2e::volimo(vtest1, {"save", "Work", "big.vsave", "--no-encryption"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: the files of Work could not be saved to big.vsave: big: it has more holes and "
                       "extended attributes than an archive holds for one file\n");
    EXPECT_FALSE(e2e::read_file(home + "/big.vsave").has_value());
}

TEST_F(SavedFiles, RefusedFilesTouchNoDisk) {
    save_locked("locked.vsave");
    auto saved = e2e::volimo(vtest1, {"save", "Work", "open.vsave", "--no-encryption"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    Disk other = make_disk("Other", 64 * kMiB);
    as_user(fmt::format("echo mine > '{}/mine'", other.mount_point));
    const size_t disks = disk_count();
    auto load_onto_other = [&](const std::string& file, const std::string& password) {
        return e2e::volimo(vtest1, {"load", file, "Other", "--yes", "--password-stdin"}, typed_in(password));
    };
    auto load_new = [&](const std::string& file, const std::string& password) {
        return e2e::volimo(vtest1, {"load", file, "--password-stdin"}, typed_in(password));
    };

    auto wrong = load_onto_other("locked.vsave", "wrong one\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "volimo: wrong password\n");
    auto empty = load_new("locked.vsave", "\n");
    EXPECT_EQ(empty.err, "volimo: no password on standard input\n");

    // One byte changed in the body of the third chunk of each file (a
    // chunk is a 16-byte header and 64 KB, and a 16-byte tag when locked).
    std::string open = *e2e::read_file(home + "/open.vsave");
    std::string locked = *e2e::read_file(home + "/locked.vsave");
    open[128 + 2 * (16 + 65536) + 16 + 100] ^= 1;
    locked[128 + 2 * (16 + 65536 + 16) + 16 + 100] ^= 1;
    ASSERT_TRUE(e2e::write_file(home + "/open-damaged.vsave", open));
    ASSERT_TRUE(e2e::write_file(home + "/locked-damaged.vsave", locked));
    for (const char* file : {"open-damaged.vsave", "locked-damaged.vsave"}) {
        auto run = load_onto_other(file, "right one\n");
        EXPECT_EQ(run.status, 1) << file;
        EXPECT_EQ(run.err, fmt::format("volimo: {} cannot be loaded: the file is damaged\n", file));
        run = load_new(file, "right one\n");
        EXPECT_EQ(run.err, fmt::format("volimo: {} cannot be loaded: the file is damaged\n", file));
    }

    // Header verdicts come before any password is asked for.
    std::string newer = locked, windows = locked;
    newer[60] = 2;
    windows[60] = 0;
    ASSERT_TRUE(e2e::write_file(home + "/newer.vsave", newer));
    ASSERT_TRUE(e2e::write_file(home + "/windows.vsave", windows));
    ASSERT_TRUE(e2e::write_file(home + "/text.vsave", std::string(4096, 't')));
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"newer.vsave", "newer.vsave was saved by another version of Memvane, which this one cannot read"},
        {"windows.vsave",
         "windows.vsave was saved by Memvane for Windows and holds a Windows disk, which cannot be loaded here"},
        {"text.vsave", "text.vsave is not a file a disk's files were saved to"},
        {"missing.vsave", "missing.vsave cannot be read: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto run = e2e::volimo(vtest1, {"load", c.file, "Other", "--yes"});
        EXPECT_EQ(run.status, 1) << c.file;
        EXPECT_EQ(run.err, fmt::format("volimo: {}\n", c.message));
    }

    // The file on the disk it would be loaded onto.
    as_user(fmt::format("cp '{}/open.vsave' '{}/'", home, other.mount_point));
    auto itself = e2e::volimo(vtest1, {"load", other.mount_point + "/open.vsave", "Other", "--yes"});
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(itself.err, "volimo: the file is on the disk itself: move it elsewhere first\n");
    ::unlink((other.mount_point + "/open.vsave").c_str());

    // A root others may change under the restore, or one the user may not
    // write to.
    struct Root {
        mode_t mode;
        const char* message;
    } roots[] = {
        {0770, "others may change what is at the root of the disk: make it writable by you alone, or sticky"},
        {0500, "you may not make files at the root of the disk"},
    };
    for (const Root& r : roots) {
        ASSERT_EQ(::chmod(other.mount_point.c_str(), r.mode), 0);
        auto run = e2e::volimo(vtest1, {"load", "open.vsave", "Other", "--yes"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, fmt::format("volimo: {}\n", r.message));
    }
    ASSERT_EQ(::chmod(other.mount_point.c_str(), 0700), 0);

    EXPECT_EQ(disk_count(), disks);
    EXPECT_EQ(e2e::names_in(other.mount_point), std::vector<std::string>{"mine"});
    EXPECT_EQ(e2e::read_file(other.mount_point + "/mine"), "mine\n");
}

// What is at the disk's folder now is another file system: its files are
// not the disk's, whatever the status still says.
TEST_F(SavedFiles, ADiskCoveredByAnotherMountIsNoLongerThere) {
    save_locked("work.vsave");
    ASSERT_EQ(::mount("e2e-over", work.mount_point.c_str(), "tmpfs", 0, "size=1m,mode=0777"), 0);
    const std::string gone = fmt::format("volimo: Work is no longer at {}\n", work.mount_point);
    auto saved = e2e::volimo(vtest1, {"save", "Work", "covered.vsave", "--no-encryption"});
    EXPECT_EQ(saved.status, 1);
    EXPECT_EQ(saved.err, gone);
    EXPECT_FALSE(e2e::read_file(home + "/covered.vsave").has_value());
    auto loaded = e2e::volimo(vtest1, {"load", "work.vsave", "Work", "--yes", "--password-stdin"},
                              typed_in("right one\n"));
    EXPECT_EQ(loaded.status, 1);
    EXPECT_EQ(loaded.err, gone);
    EXPECT_EQ(e2e::names_in(work.mount_point), std::vector<std::string>{});
}

TEST_F(SavedFiles, PasswordsOnTheTerminalAreNotShown) {
    e2e::RunOptions twice;
    twice.tty = true;
    twice.tty_script = {{"Password: ", "hidden words\r"}, {"Again: ", "hidden words\r"}};
    auto saved = e2e::volimo(vtest1, {"save", "Work", "tty.vsave"}, twice);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "✔ Saved the files of Work to tty.vsave, locked with the password\n");
    EXPECT_NE(saved.tty.find("Password: "), std::string::npos);
    EXPECT_NE(saved.tty.find("Again: "), std::string::npos);
    EXPECT_EQ(saved.tty.find("hidden"), std::string::npos) << saved.tty;
    EXPECT_EQ(saved.err, "");

    e2e::RunOptions once;
    once.tty = true;
    once.tty_script = {{"Password: ", "hidden words\r"}};
    auto loaded = e2e::volimo(vtest1, {"load", "tty.vsave"}, once);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.tty.find("hidden"), std::string::npos) << loaded.tty;
    // What was typed on the terminal is the password standard input gives.
    loaded = e2e::volimo(vtest1, {"load", "tty.vsave", "--password-stdin"}, typed_in("hidden words\n"));
    EXPECT_EQ(loaded.status, 0) << loaded.err;

    e2e::RunOptions differ = twice;
    differ.tty_script[1].send = "hidden word\r";
    auto run = e2e::volimo(vtest1, {"save", "Work", "differ.vsave"}, differ);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: the passwords differ\n");
    e2e::RunOptions none = once;
    none.tty_script[0].send = "\r";
    run = e2e::volimo(vtest1, {"save", "Work", "none.vsave"}, none);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: no password given; use --no-encryption to save without one\n");
    EXPECT_FALSE(e2e::read_file(home + "/differ.vsave").has_value());
    EXPECT_FALSE(e2e::read_file(home + "/none.vsave").has_value());
}

TEST_F(SavedFiles, AnInterruptWhileAskingGivesTheTerminalItsEchoBack) {
    e2e::RunOptions interrupted;
    interrupted.tty = true;
    interrupted.tty_script = {{"Password: ", "half\x03"}};
    // The shell ignores the interrupt; the program still ends by it.
    auto run = e2e::run_as(vtest1,
                           {"/bin/sh", "-c",
                            fmt::format("trap '' INT; {} save Work cut.vsave; echo \"ended $?\"; stty -a -F /dev/tty",
                                        e2e::kVolimoPath)},
                           interrupted);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("ended 130"), std::string::npos) << run.out;
    EXPECT_TRUE(echo_is_on(run.out)) << run.out;
    EXPECT_EQ(run.tty.find("half"), std::string::npos) << run.tty;
    EXPECT_FALSE(e2e::read_file(home + "/cut.vsave").has_value());
}

// A disk with 160 MB of files, long enough to save and load that a
// fraction of the work can be seen and an interrupt arrive mid-way.
Disk big_disk() {
    Disk big = make_disk("Big", 256 * kMiB);
    as_user(fmt::format("head -c 167772160 /dev/zero > '{}/bulk' && echo small > '{}/small'", big.mount_point,
                        big.mount_point));
    return big;
}

// The percentages drawn after "\r{label} " on the terminal, in order.
std::vector<unsigned> percents_after(const std::string& tty, const std::string& label) {
    std::vector<unsigned> seen;
    std::string lead = "\r" + label + " ";
    for (size_t at = tty.find(lead); at != std::string::npos; at = tty.find(lead, at + 1)) {
        size_t digits = at + lead.size();
        size_t end = tty.find('%', digits);
        if (end == std::string::npos || end == digits || end - digits > 3) continue;
        seen.push_back(static_cast<unsigned>(std::stoul(tty.substr(digits, end - digits))));
    }
    return seen;
}

// Standard error on a terminal, which gives it colour.
e2e::RunOptions on_terminal(std::vector<e2e::RunOptions::Step> steps = {}) {
    e2e::RunOptions options;
    options.err_on_tty = true;
    options.tty_script = std::move(steps);
    return options;
}

// The hidden files a save writes beside its target.
std::vector<std::string> partial_files() {
    std::vector<std::string> partial;
    for (const std::string& name : e2e::names_in(home))
        if (name.ends_with(".saving")) partial.push_back(name);
    return partial;
}

TEST_F(SavedFiles, SavingAndLoadingShowHowFarTheyAre) {
    big_disk();
    auto saved = e2e::volimo(vtest1, {"save", "Big", "big.vsave", "--no-encryption"}, on_terminal());
    ASSERT_EQ(saved.status, 0) << saved.tty;
    EXPECT_EQ(saved.out, "✔ Saved the files of Big to big.vsave, not locked with a password\n");
    auto saving = percents_after(saved.tty, "Saving the files of Big to big.vsave");
    ASSERT_GE(saving.size(), 50u) << saved.tty;
    EXPECT_EQ(saving.front(), 0u);
    EXPECT_EQ(saving.back(), 100u);
    EXPECT_TRUE(std::is_sorted(saving.begin(), saving.end())) << saved.tty;
    EXPECT_EQ(std::adjacent_find(saving.begin(), saving.end()), saving.end()) << "each percentage is drawn once";
    // The line is cleared for the outcome.
    EXPECT_TRUE(saved.tty.ends_with("\r\x1b[2K")) << saved.tty;

    // Both passes of a load count: reading the file through is the first
    // half, putting its files on the disk the second.
    auto loaded = e2e::volimo(vtest1, {"load", "big.vsave"}, on_terminal());
    ASSERT_EQ(loaded.status, 0) << loaded.tty;
    auto reading = percents_after(loaded.tty, "Reading big.vsave");
    auto loading = percents_after(loaded.tty, "Loading big.vsave");
    ASSERT_GE(reading.size(), 20u) << loaded.tty;
    ASSERT_GE(loading.size(), 20u) << loaded.tty;
    EXPECT_EQ(reading.front(), 0u);
    EXPECT_LE(reading.back(), 50u);
    EXPECT_EQ(loading.front(), 50u);
    EXPECT_EQ(loading.back(), 100u);
    EXPECT_TRUE(std::is_sorted(reading.begin(), reading.end())) << loaded.tty;
    EXPECT_TRUE(std::is_sorted(loading.begin(), loading.end())) << loaded.tty;
    EXPECT_TRUE(disk_named("Big 2").has_value());

    // Without a terminal, or without colour, nothing is drawn.
    auto quiet = e2e::volimo(vtest1, {"save", "Big", "quiet.vsave", "--no-encryption"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    e2e::RunOptions no_colour = on_terminal();
    no_colour.env = {"NO_COLOR=1"};
    quiet = e2e::volimo(vtest1, {"load", "quiet.vsave"}, no_colour);
    ASSERT_EQ(quiet.status, 0) << quiet.tty;
    EXPECT_EQ(quiet.tty, "");
}

// Interrupted by the user (Ctrl-C on the terminal) or told to stop, a save
// leaves neither the file nor the hidden one it was writing, and ends by
// the signal.
TEST_F(SavedFiles, AnInterruptedSaveLeavesNothing) {
    big_disk();
    struct Case {
        e2e::RunOptions::Step stop;
        int status;
    };
    const std::string label = "Saving the files of Big to cut.vsave";
    for (const Case& c : {Case{{label + " 5%", "\x03"}, 130}, Case{{label + " 5%", "", SIGTERM}, 143}}) {
        SCOPED_TRACE(c.status);
        auto run = e2e::volimo(vtest1, {"save", "Big", "cut.vsave", "--no-encryption"}, on_terminal({c.stop}));
        EXPECT_EQ(run.status, c.status) << run.tty;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.tty.find("the files of Big could not be saved to cut.vsave: interrupted"),
                  std::string::npos)
            << run.tty;
        EXPECT_FALSE(e2e::read_file(home + "/cut.vsave").has_value());
        EXPECT_EQ(partial_files(), std::vector<std::string>{});
    }
}

// An interrupted load onto a new disk takes that disk away; onto an existing
// one it says what the disk holds now.
TEST_F(SavedFiles, AnInterruptedLoadTellsWhatBecameOfTheDisk) {
    big_disk();
    ASSERT_EQ(e2e::volimo(vtest1, {"save", "Big", "big.vsave", "--no-encryption"}).status, 0);
    size_t disks = disk_count();
    auto run = e2e::volimo(vtest1, {"load", "big.vsave"}, on_terminal({{"Loading big.vsave 60%", "\x03"}}));
    EXPECT_EQ(run.status, 130) << run.tty;
    EXPECT_NE(run.tty.find("the files could not be loaded, so the new disk is gone: interrupted"),
              std::string::npos)
        << run.tty;
    EXPECT_FALSE(disk_named("Big 2").has_value());
    EXPECT_EQ(disk_count(), disks);

    run = e2e::volimo(vtest1, {"load", "big.vsave", "Work", "--yes"}, on_terminal({{"Loading big.vsave 60%", "\x03"}}));
    EXPECT_EQ(run.status, 130) << run.tty;
    EXPECT_NE(run.tty.find("the files could not all be loaded onto Work: interrupted"), std::string::npos)
        << run.tty;
    ASSERT_TRUE(disk_named("Work").has_value());
    EXPECT_FALSE(e2e::read_file(work.mount_point + "/docs/note").has_value()) << "its files were erased first";
}

}  // namespace

E2E_MAIN()
