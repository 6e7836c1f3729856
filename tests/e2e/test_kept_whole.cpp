// Kept copies hold everything the user was told is on the disk: the last
// lines of a program that writes while the disk is ejected, a copy the user
// brought back, and files under a folder that something else is mounted on.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

#include "base/sys.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::disk_of;
using e2e::root;
using e2e::vtest1;

constexpr uint64_t kMiB = 1048576;

std::string what(const Answer& answer) {
    if (auto* refused = std::get_if<answer::Refused>(&answer))
        return fmt::format("{}: {}", code_of(refused->problem), message_of(refused->problem));
    return std::string(kind_of(answer));
}

// A startup disk of vtest1 that keeps its files.
Disk make_kept(const std::string& name) {
    DiskSpec spec;
    spec.name = name;
    spec.size = 32 * kMiB;
    spec.keep_files = true;
    spec.copies = 2;
    return disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
}

void as_user(const std::string& script) { e2e::as_user(vtest1, script); }

answer::Copies copies_of(const std::string& name) {
    Answer answer = e2e::ask(vtest1, request::Copies{DiskRef{name}});
    auto* copies = std::get_if<answer::Copies>(&answer);
    EXPECT_NE(copies, nullptr) << what(answer);
    return copies ? *copies : answer::Copies{};
}

Answer save(const std::string& name) { return e2e::ask(vtest1, request::Save{DiskRef{name}}); }

// Every disk unmounted and the daemon started again, as after a reboot (the
// daemon saves the kept disks as it stops).
void reboot() {
    ASSERT_EQ(e2e::volimod().stop(SIGTERM), 0);
    for (const auto& line : e2e::mounts())
        if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
    ASSERT_TRUE(e2e::volimod().start());
}

// The files count as unchanged only when written before the save began: a
// write in the same tick of the coarse clock counts as a change.
void past_this_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

class KeptWhole : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
    void TearDown() override {
        for (const StartupDisk& startup : e2e::status_of(vtest1).startup)
            e2e::ask(vtest1, request::StartupRemove{DiskRef{startup.spec.name}, std::nullopt});
        for (const Disk& disk : e2e::status_of(root).disks)
            e2e::ask(root, request::Eject{DiskRef{disk.id}, true, std::nullopt});
    }
};

// A logging program opens its file, appends a line and closes it every 2 ms,
// and prints the number of each line whose write succeeded. It holds no file
// open for longer than a write, so the eject's look for programs finds none.
constexpr const char* kAppender = R"(import errno, os, sys, time
path, stop = sys.argv[1], sys.argv[2]
number = 0
while not os.path.exists(stop):
    number += 1
    line = b"line %d\n" % number
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        try:
            written = os.write(fd, line)
        finally:
            os.close(fd)
        if written == len(line):
            print(number, flush=True)
    except OSError as error:
        if error.errno == errno.EROFS:
            print("read-only", file=sys.stderr, flush=True)
    time.sleep(0.002)
)";

TEST_F(KeptWhole, EveryLineWrittenBeforeTheEjectAnsweredIsInTheCopy) {
    bool told = false;  // a write was refused as the disk went read-only
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        Disk disk = make_kept("Log");
        ASSERT_FALSE(disk.mount_point.empty());
        const std::string log = disk.mount_point + "/log";
        const std::string stop = vtest1.home + "/stop";
        // Listings of a tmpfs come newest first: the log is read before the
        // bulk, which keeps the save going a while after.
        as_user(fmt::format("head -c 8M /dev/urandom > '{}/bulk' && : > '{}' && rm -f '{}'", disk.mount_point, log,
                            stop));

        e2e::Run writer;
        std::thread program([&] {
            e2e::RunOptions options;
            options.limit = std::chrono::seconds(60);
            writer = e2e::run_as(vtest1, {"/usr/bin/python3", "-c", kAppender, log, stop}, options);
        });
        ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_file(log).value_or("").size() > 2000; }));

        // The look may meet the program in the middle of a write (or, on a
        // loaded machine, not end in time): then the eject is refused with
        // the advice to force it, and asked again, as a user would.
        e2e::Run ejected;
        for (int tries = 0; tries < 20; ++tries) {
            ejected = e2e::volimo(vtest1, {"eject", "Log"});
            if (ejected.status == 0 || ejected.err.find("--force") == std::string::npos) break;
        }
        // The program goes on trying for a while after the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(e2e::write_file(stop, ""));
        program.join();
        ASSERT_EQ(ejected.status, 0) << ejected.err;

        Disk again = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{"Log"}}));
        std::set<std::string> kept;
        std::istringstream lines(e2e::read_file(again.mount_point + "/log").value_or(""));
        for (std::string line; std::getline(lines, line);) kept.insert(line);
        std::istringstream succeeded(writer.out);
        size_t count = 0, lost = 0;
        std::string first_lost;
        for (std::string number; std::getline(succeeded, number); ++count)
            if (!kept.contains("line " + number) && lost++ == 0) first_lost = number;
        EXPECT_GT(count, 100u);
        EXPECT_EQ(lost, 0u) << "of " << count << " lines written, from line " << first_lost;
        told = told || writer.err.find("read-only") != std::string::npos;
        e2e::ask(vtest1, request::StartupRemove{DiskRef{"Log"}, std::nullopt});
        e2e::ask(root, request::Eject{DiskRef{again.id}, true, std::nullopt});
    }
    EXPECT_TRUE(told) << "no write was refused while the disk was saved";
}

// A file held open for writing keeps the disk from turning read-only; told
// to go on all the same, the eject saves what was written and goes.
TEST_F(KeptWhole, AForcedEjectGoesOnPastAFileOpenForWriting) {
    Disk disk = make_kept("Open");
    const std::string file = disk.mount_point + "/file";
    as_user(fmt::format("echo before > '{}'", file));
    base::Fd open(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(open.valid());
    ASSERT_EQ(::write(open.get(), "still\n", 6), 6) << std::strerror(errno);

    Answer forced = e2e::ask(vtest1, request::Eject{DiskRef{disk.id}, true, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(forced)) << what(forced);
    Disk again = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{"Open"}}));
    EXPECT_EQ(e2e::read_file(again.mount_point + "/file"), "before\nstill\n");
}

// An eject refused after the disk turned read-only (its save failed) leaves
// the disk as it was: writable.
TEST_F(KeptWhole, AnEjectRefusedForItsSaveLeavesTheDiskWritable) {
    Disk disk = make_kept("Stays");
    as_user(fmt::format("echo before > '{}/file'", disk.mount_point));
    const char* state = "/var/lib/volimo";
    ASSERT_EQ(::mount(nullptr, state, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    Answer refused = e2e::ask(vtest1, request::Eject{DiskRef{disk.id}, false, std::nullopt});
    ASSERT_EQ(::mount(nullptr, state, nullptr, MS_REMOUNT | MS_BIND, nullptr), 0) << std::strerror(errno);
    auto* refusal = std::get_if<answer::Refused>(&refused);
    ASSERT_NE(refusal, nullptr) << what(refused);
    EXPECT_TRUE(std::holds_alternative<problem::NotSaved>(refusal->problem)) << what(refused);
    as_user(fmt::format("echo after >> '{}/file'", disk.mount_point));
    EXPECT_EQ(e2e::read_file(disk.mount_point + "/file"), "before\nafter\n");
}

// The daemon stopped in the middle of an eject, between making the disk
// read-only and unmounting it: its next start gives the disk back writable.
TEST_F(KeptWhole, ADiskLeftReadOnlyByAnUnfinishedEjectIsWritableAgain) {
    Disk disk = make_kept("Left");
    {
        auto root = base::sys::openat2(AT_FDCWD, disk.mount_point.c_str(), O_PATH | O_DIRECTORY, 0, 0);
        ASSERT_TRUE(root) << root.error().message;
        auto fs = base::sys::fspick(root->get(), "", FSPICK_CLOEXEC | FSPICK_EMPTY_PATH);
        ASSERT_TRUE(fs) << fs.error().message;
        ASSERT_TRUE(base::sys::fsconfig(fs->get(), FSCONFIG_SET_FLAG, "ro", nullptr, 0));
        ASSERT_TRUE(base::sys::fsconfig(fs->get(), FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0));
    }
    EXPECT_FALSE(e2e::write_file(disk.mount_point + "/file", "read-only"));
    ASSERT_TRUE(e2e::volimod().restart());
    as_user(fmt::format("echo writable > '{}/file'", disk.mount_point));
}

// A copy brought back on request is what the disk holds from then on: the
// next start brings it back, not the copy the user restored away from.
TEST_F(KeptWhole, ARestoredOlderCopyIsWhatTheNextStartBringsBack) {
    Disk disk = make_kept("Drafts");
    as_user(fmt::format("echo first > '{}/draft'", disk.mount_point));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Drafts")));
    as_user(fmt::format("echo second > '{}/draft'", disk.mount_point));
    past_this_tick();
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Drafts")));

    e2e::Run restored = e2e::volimo(vtest1, {"copies", "Drafts", "--restore", "2", "--yes"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_EQ(e2e::read_file(status.disks[0].mount_point + "/draft"), "first\n");

    reboot();
    status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_EQ(e2e::read_file(status.disks[0].mount_point + "/draft"), "first\n");
    // Restored, it became the newest copy; the one restored away from is kept.
    EXPECT_EQ(copies_of("Drafts").copies.size(), 3u);

    // Bringing back the newest copy changes nothing: the stop writes no copy.
    past_this_tick();
    restored = e2e::volimo(vtest1, {"copies", "Drafts", "--restore", "1", "--yes"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    reboot();
    EXPECT_EQ(copies_of("Drafts").copies.size(), 3u);
}

// Something mounted over a folder of the disk hides the disk's own files
// there from every path, but they are the disk's: the copy holds them, and
// none of the files of what is mounted over them.
TEST_F(KeptWhole, FilesUnderAFolderMountedOverAreSavedAndTheMountsFilesAreNot) {
    Disk disk = make_kept("Covered");
    const std::string folder = disk.mount_point + "/folder";
    as_user(fmt::format("mkdir '{}' && echo mine > '{}/file'", folder, folder));
    ASSERT_EQ(::mount("other", folder.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    ASSERT_TRUE(e2e::write_file(folder + "/other", "not the disk's"));

    reboot();  // the stop saves the disk with the folder still covered
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    const std::string at = status.disks[0].mount_point;
    EXPECT_EQ(e2e::read_file(at + "/folder/file"), "mine\n");
    EXPECT_EQ(e2e::names_in(at + "/folder"), std::vector<std::string>{"file"});
}

}  // namespace

E2E_MAIN()
