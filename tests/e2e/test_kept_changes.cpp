// The "nothing changed" test of kept disks end to end: every way a program
// can change a disk's files makes the next save that may be spared (an
// eject) write a copy, whether the last reference came from a save or from
// bringing the files back; a disk left alone is not written again.
#include <fmt/format.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::disk_of;
using e2e::vtest1;

constexpr uint64_t kMiB = 1048576;
constexpr const char* kName = "Watched";

std::string what(const Answer& answer) {
    if (auto* refused = std::get_if<answer::Refused>(&answer))
        return fmt::format("{}: {}", code_of(refused->problem), message_of(refused->problem));
    return std::string(kind_of(answer));
}

// The id of the newest copy; 0 when there is none.
uint64_t newest_copy() {
    Answer answer = e2e::ask(vtest1, request::Copies{DiskRef{kName}});
    auto* copies = std::get_if<answer::Copies>(&answer);
    EXPECT_NE(copies, nullptr) << what(answer);
    if (!copies || copies->copies.empty()) return 0;
    return copies->copies.front().id.value_or(0);
}

// Files written in the same tick of the coarse clock as the reference count
// as changed; a change must be seen however late in the tick it comes, so
// each step waits the tick out first.
void past_this_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

void python(const std::string& code) {
    auto run = e2e::run_as(vtest1, {"/usr/bin/python3", "-c", code});
    ASSERT_EQ(run.status, 0) << code << "\n" << run.err;
}

struct Way {
    const char* what;
    std::function<void(const std::string& at)> change;
};

// Each way starts from the files the disk is given first (below).
std::vector<Way> ways() {
    auto shell = [](std::string line) {
        return [line](const std::string& at) { e2e::as_user(vtest1, fmt::format("cd '{}' && {}", at, line)); };
    };
    auto py = [](std::string code) {
        return [code](const std::string& at) { python(fmt::format("import os\nos.chdir('{}')\n{}", at, code)); };
    };
    return {
        {"write", shell("echo more >> d/deep/file")},
        {"pwrite", py("fd = os.open('d/deep/file', os.O_WRONLY)\nos.pwrite(fd, b'F', 0)\nos.close(fd)")},
        {"truncate", shell("truncate -s 3 d/deep/file")},
        {"fallocate", shell("fallocate -l 1M d/deep/file")},
        {"fallocate keeping the size", shell("fallocate -n -o 0 -l 1M d/deep/file")},
        {"punching a hole", shell("fallocate -p -o 0 -l 4096 d/big")},
        {"copy_file_range",
         py("src = os.open('d/big', os.O_RDONLY)\ndst = os.open('d/deep/file', os.O_WRONLY)\n"
            "os.copy_file_range(src, dst, 4096, 0, 0)")},
        {"rename into a folder", shell("mv top d/deep/top")},
        {"rename out of a folder", shell("mv d/deep/file moved")},
        {"rename over a file", shell("mv -f top d/deep/file")},
        {"link", shell("ln d/deep/file d/linked")},
        {"symbolic link", shell("ln -s deep/file d/pointer")},
        {"unlink", shell("rm d/deep/file")},
        {"mkdir", shell("mkdir d/deep/new")},
        {"rmdir", shell("rmdir d/empty")},
        {"fifo", shell("mkfifo d/deep/pipe")},
        {"chmod", shell("chmod 0600 d/deep/file")},
        {"chown",
         [](const std::string& at) {
             ASSERT_EQ(::chown((at + "/d/deep/file").c_str(), vtest1.uid, 0), 0) << std::strerror(errno);
         }},
        {"setxattr", py("os.setxattr('d/deep/file', 'user.note', b'n')")},
        {"removexattr", py("os.removexattr('d/tagged', 'user.tag')")},
        {"a time set into the past", shell("touch -d '2001-01-01' d/deep/file")},
        {"a time set into the past on a folder", shell("touch -d '2001-01-01' d/deep")},
        {"a write through a shared mapping that is gone by the save",
         py("import mmap\nf = open('d/big', 'r+b')\nm = mmap.mmap(f.fileno(), 0)\nf.close()\n"
            "m[0:5] = b'HELLO'\nm.close()")},
    };
}

class KeptChanges : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
    void TearDown() override { e2e::remove_every_disk(); }

    // Makes the disk again from its last copy, or at first new with the
    // files each way starts from.
    std::string bring_back(bool first) {
        if (first) {
            DiskSpec spec;
            spec.name = kName;
            spec.size = 32 * kMiB;
            spec.keep_files = true;
            spec.copies = 1;
            Disk disk = disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
            e2e::as_user(vtest1, fmt::format("cd '{}' && mkdir -p d/deep d/empty && echo file > d/deep/file && "
                                             "echo top > top && head -c 65536 /dev/urandom > d/big && "
                                             "touch d/tagged",
                                             disk.mount_point));
            python(fmt::format("import os\nos.setxattr('{}/d/tagged', 'user.tag', b't')", disk.mount_point));
            return disk.mount_point;
        }
        return disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{kName}})).mount_point;
    }

    void eject() {
        Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{kName}, false, std::nullopt});
        ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    }

    Answer save() { return e2e::ask(vtest1, request::Save{DiskRef{kName}}); }

    // Puts the disk back to the files each way starts from: a fresh disk,
    // saved, ejected and made again.
    std::string reset() {
        std::string at = bring_back(true);
        EXPECT_TRUE(std::holds_alternative<answer::Disk>(save()));
        eject();
        return at;
    }
};

// A disk left alone is not written again by an eject, after a save and
// after its files came back; this is what the other tests are measured by.
TEST_F(KeptChanges, ADiskLeftAloneIsNotWrittenAgain) {
    reset();
    uint64_t saved = newest_copy();
    ASSERT_NE(saved, 0u);
    bring_back(false);
    past_this_tick();
    eject();
    EXPECT_EQ(newest_copy(), saved) << "after bringing back";

    bring_back(false);
    past_this_tick();
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save()));
    uint64_t again = newest_copy();
    past_this_tick();
    eject();
    EXPECT_EQ(newest_copy(), again) << "after a save";
}

TEST_F(KeptChanges, EveryWayOfChangingAfterBringingBackIsSaved) {
    for (const Way& way : ways()) {
        SCOPED_TRACE(way.what);
        e2e::remove_every_disk();
        reset();
        uint64_t before = newest_copy();
        std::string at = bring_back(false);
        past_this_tick();
        way.change(at);
        eject();
        EXPECT_NE(newest_copy(), before) << way.what;
    }
}

TEST_F(KeptChanges, EveryWayOfChangingAfterASaveIsSaved) {
    for (const Way& way : ways()) {
        SCOPED_TRACE(way.what);
        e2e::remove_every_disk();
        reset();
        std::string at = bring_back(false);
        past_this_tick();
        ASSERT_TRUE(std::holds_alternative<answer::Disk>(save()));
        uint64_t before = newest_copy();
        past_this_tick();
        way.change(at);
        eject();
        EXPECT_NE(newest_copy(), before) << way.what;
    }
}

// The change logs of the daemon, in its own process: the fanotify groups
// among its open descriptors.
size_t change_log_groups() {
    size_t groups = 0;
    std::string folder = fmt::format("/proc/{}/fd", e2e::volimod().pid());
    for (const std::string& fd : e2e::names_in(folder)) {
        char target[64] = {};
        ssize_t got = ::readlink((folder + "/" + fd).c_str(), target, sizeof target - 1);
        if (got > 0 && std::string_view(target, static_cast<size_t>(got)) == "anon_inode:[fanotify]") ++groups;
    }
    return groups;
}

// The file systems the daemon's change logs watch: the marks its fanotify
// groups hold.
size_t change_log_marks() {
    size_t marks = 0;
    std::string folder = fmt::format("/proc/{}/fdinfo", e2e::volimod().pid());
    for (const std::string& fd : e2e::names_in(folder)) {
        std::ifstream info(folder + "/" + fd);
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("fanotify sdev:")) ++marks;
    }
    return marks;
}

uint64_t newest_copy_of(const std::string& disk) {
    Answer answer = e2e::ask(vtest1, request::Copies{DiskRef{disk}});
    auto* copies = std::get_if<answer::Copies>(&answer);
    EXPECT_NE(copies, nullptr) << what(answer);
    if (!copies || copies->copies.empty()) return 0;
    return copies->copies.front().id.value_or(0);
}

// Every kept disk's changes are watched through one fanotify group of the
// daemon, whoever keeps how many disks: the kernel gives root only so many
// groups for every program on the machine. A change on one disk is still
// told from the others.
TEST_F(KeptChanges, KeptDisksShareOneChangeLogGroup) {
    std::vector<std::string> names, at;
    for (int n = 0; n < 8; ++n) {
        DiskSpec spec;
        spec.name = fmt::format("Group{}", n);
        spec.size = 4 * kMiB;
        spec.keep_files = true;
        Disk disk = disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
        e2e::as_user(vtest1, fmt::format("echo {} > '{}/file'", n, disk.mount_point));
        names.push_back(spec.name);
        at.push_back(disk.mount_point);
    }
    past_this_tick();
    for (const std::string& disk : names) ASSERT_TRUE(std::holds_alternative<answer::Disk>(
        e2e::ask(vtest1, request::Save{DiskRef{disk}})));
    EXPECT_EQ(change_log_groups(), 1u);
    EXPECT_EQ(change_log_marks(), names.size());

    // A renamed disk's log ends with its old mount, and its mark goes.
    DiskChange rename;
    rename.name = "Renamed";
    Answer renamed = e2e::ask(vtest1, request::Configure{DiskRef{names[0]}, rename, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(renamed)) << what(renamed);
    names[0] = "Renamed";
    EXPECT_EQ(change_log_marks(), names.size() - 1);

    std::vector<uint64_t> saved;
    for (const std::string& disk : names) saved.push_back(newest_copy_of(disk));
    past_this_tick();
    e2e::as_user(vtest1, fmt::format("echo changed >> '{}/file'", at[3]));
    for (size_t n = 0; n < names.size(); ++n) {
        Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{names[n]}, false, std::nullopt});
        ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
        if (n == 3)
            EXPECT_NE(newest_copy_of(names[n]), saved[n]) << names[n];
        else
            EXPECT_EQ(newest_copy_of(names[n]), saved[n]) << names[n];
    }
    EXPECT_LE(change_log_groups(), 1u);
    EXPECT_EQ(change_log_marks(), 0u);
}

}  // namespace

E2E_MAIN()
