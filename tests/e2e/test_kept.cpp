// Kept files end to end: startup disks that keep their files are saved by the
// daemon into its state folder and brought back when they are made again,
// with their copies rotated, listed, held back when damaged, and restored on
// request.
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fmt/format.h>
#include <cstring>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::code_of_answer;
using e2e::disk_of;
using e2e::message_of_answer;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;

constexpr uint64_t kMiB = 1048576;
constexpr const char* kSaved = "/var/lib/volimo/saved";

std::string what(const Answer& answer) {
    if (auto* refused = std::get_if<answer::Refused>(&answer))
        return fmt::format("{}: {}", code_of(refused->problem), message_of(refused->problem));
    return std::string(kind_of(answer));
}

template <class P>
bool refused_with(const Answer& answer) {
    auto* refused = std::get_if<answer::Refused>(&answer);
    return refused && std::holds_alternative<P>(refused->problem);
}

// A startup disk of vtest1 that keeps its files.
Disk make_kept(const std::string& name, uint32_t copies = 2, uint64_t size = 32 * kMiB) {
    DiskSpec spec;
    spec.name = name;
    spec.size = size;
    spec.keep_files = true;
    spec.copies = copies;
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

// Every disk unmounted and the daemon started again, as after a reboot
// (the daemon saves the kept disks as it stops); `meanwhile` runs while the
// machine is "off".
void reboot(const std::function<void()>& meanwhile = [] {}) {
    ASSERT_EQ(e2e::volimod().stop(SIGTERM), 0);
    for (const auto& line : e2e::mounts())
        if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
    meanwhile();
    ASSERT_TRUE(e2e::volimod().start());
}

// Damages the last copy of the disk with `key`.
void damage_last_copy(const std::string& key) {
    ASSERT_TRUE(e2e::write_file(std::string(kSaved) + "/" + key + ".tar", "damaged", 0600));
}

class Kept : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
    void TearDown() override {
        auto status = e2e::status_of(vtest1);
        for (const StartupDisk& startup : status.startup)
            e2e::ask(vtest1, request::StartupRemove{DiskRef{startup.spec.name}, std::nullopt});
        for (const Disk& disk : e2e::status_of(root).disks)
            e2e::ask(root, request::Eject{DiskRef{disk.id}, true, std::nullopt});
    }
};

TEST_F(Kept, FilesSurviveARebootWithTheirOwnersTimesAndHoles) {
    Disk disk = make_kept("Work");
    ASSERT_FALSE(disk.mount_point.empty());
    ASSERT_TRUE(disk.kept.has_value());
    const std::string at = disk.mount_point;
    as_user(fmt::format("cd '{}' && mkdir -p a/b && echo note > a/b/note && ln -s a/b/note link && "
                        "ln a/b/note hard && truncate -s 2M sparse && printf x | dd of=sparse bs=1 seek=1048576 "
                        "conv=notrunc 2>/dev/null && touch -d '1969-12-31 23:59:58' a/old && chmod 0500 a",
                        at));
    struct stat before{};
    ASSERT_EQ(::stat((at + "/a/old").c_str(), &before), 0);

    reboot();

    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_EQ(status.disks[0].mount_point, at);
    EXPECT_EQ(e2e::read_file(at + "/a/b/note"), "note\n");
    EXPECT_EQ(e2e::read_file(at + "/link"), "note\n");
    struct stat note{}, hard{}, sparse{}, old{}, folder{};
    ASSERT_EQ(::stat((at + "/a/b/note").c_str(), &note), 0);
    ASSERT_EQ(::stat((at + "/hard").c_str(), &hard), 0);
    EXPECT_EQ(note.st_ino, hard.st_ino);
    EXPECT_EQ(note.st_uid, vtest1.uid);
    ASSERT_EQ(::stat((at + "/sparse").c_str(), &sparse), 0);
    EXPECT_EQ(sparse.st_size, 2 * 1048576);
    EXPECT_LE(sparse.st_blocks * 512, 64 * 1024);
    ASSERT_EQ(::stat((at + "/a/old").c_str(), &old), 0);
    EXPECT_EQ(old.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(::stat((at + "/a").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0500u);
    ASSERT_TRUE(status.disks[0].kept.has_value());
    EXPECT_TRUE(status.disks[0].kept->last_saved.has_value());
    EXPECT_FALSE(status.disks[0].kept->on_hold);
}

TEST_F(Kept, EjectSavesAndStartupCreateBringsTheFilesBack) {
    Disk disk = make_kept("Notes");
    as_user(fmt::format("echo first > '{}/file'", disk.mount_point));
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{disk.id}, false, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    EXPECT_EQ(e2e::names_in(kSaved), std::vector<std::string>{disk.key + ".tar"});

    Disk again = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{"Notes"}}));
    EXPECT_EQ(e2e::read_file(again.mount_point + "/file"), "first\n");
}

TEST_F(Kept, CopiesRotateAndAreNumberedByTheirSaveTimes) {
    Disk disk = make_kept("Rotating", 2);
    for (int i = 0; i < 5; ++i) {
        as_user(fmt::format("echo {} > '{}/file'", i, disk.mount_point));
        Answer answer = save("Rotating");
        ASSERT_TRUE(std::holds_alternative<answer::Disk>(answer)) << what(answer);
    }
    auto names = e2e::names_in(kSaved);
    ASSERT_EQ(names.size(), 3u) << fmt::format("{}", fmt::join(names, " "));
    EXPECT_EQ(names.back(), disk.key + ".tar");

    auto copies = copies_of("Rotating");
    ASSERT_EQ(copies.copies.size(), 3u);
    EXPECT_FALSE(copies.on_hold);
    for (size_t i = 0; i < copies.copies.size(); ++i) {
        EXPECT_EQ(copies.copies[i].number, i + 1);
        EXPECT_TRUE(copies.copies[i].id.has_value());
        EXPECT_EQ(copies.copies[i].disk_size, 32 * kMiB);
    }
    // Saves within one second number the older copy past the largest, so
    // the earlier copies' numbers still follow their order.
    std::vector<uint64_t> numbers;
    for (const auto& name : names)
        if (name != disk.key + ".tar") numbers.push_back(std::stoull(name.substr(disk.key.size() + 1)));
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_LT(numbers[0], numbers[1]);
    EXPECT_GE(copies.copies[0].saved_at, copies.copies[1].saved_at);

    // Bringing back an earlier copy by its id.
    const SavedCopy& second = copies.copies[1];
    Disk restored = disk_of(e2e::ask(vtest1, request::RestoreCopy{DiskRef{"Rotating"}, second.number, second.id, true}));
    EXPECT_EQ(e2e::read_file(restored.mount_point + "/file"), "3\n");

    // An id no longer listed names no copy, whatever its number.
    Answer gone = e2e::ask(vtest1, request::RestoreCopy{DiskRef{"Rotating"}, 1, 12345, true});
    EXPECT_TRUE(refused_with<problem::NoCopy>(gone)) << what(gone);
}

TEST_F(Kept, ADamagedLastCopyPutsTheCopiesOnHoldUntilTheUserActs) {
    Disk disk = make_kept("Fragile");
    as_user(fmt::format("echo good > '{}/file'", disk.mount_point));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Fragile")));
    as_user(fmt::format("echo newer > '{}/file'", disk.mount_point));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Fragile")));
    // The last copy is damaged while the daemon is not running.
    reboot([&] { damage_last_copy(disk.key); });
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    ASSERT_TRUE(status.disks[0].kept.has_value());
    EXPECT_TRUE(status.disks[0].kept->on_hold);
    EXPECT_NE(e2e::volimod().log().find("the saved files of Fragile did not come back, and its copies are kept: "),
              std::string::npos)
        << e2e::volimod().log();
    // Held copies are not written over.
    EXPECT_TRUE(refused_with<problem::CopiesOnHold>(save("Fragile")));

    auto copies = copies_of("Fragile");
    EXPECT_TRUE(copies.on_hold);
    // The stop writes one more copy only when it saw a change.
    ASSERT_GE(copies.copies.size(), 2u);
    EXPECT_EQ(copies.copies[0].disk_size, 0u);
    EXPECT_FALSE(copies.copies[0].id.has_value());
    struct stat damaged{};
    ASSERT_EQ(::stat((std::string(kSaved) + "/" + disk.key + ".tar").c_str(), &damaged), 0);
    EXPECT_EQ(copies.copies[0].saved_at, static_cast<uint64_t>(damaged.st_mtim.tv_sec));

    // While on hold, the next start makes the disk empty and leaves the
    // copies as they are.
    reboot();
    status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_FALSE(e2e::read_file(status.disks[0].mount_point + "/file").has_value());
    EXPECT_EQ(copies_of("Fragile").copies, copies.copies);

    Answer unreadable = e2e::ask(vtest1, request::RestoreCopy{DiskRef{"Fragile"}, 1, std::nullopt, true});
    EXPECT_EQ(what(unreadable), "failed: copy 1 cannot be read");

    const SavedCopy& oldest = copies.copies.back();
    Disk back = disk_of(e2e::ask(vtest1, request::RestoreCopy{DiskRef{"Fragile"}, oldest.number, oldest.id, true}));
    EXPECT_EQ(e2e::read_file(back.mount_point + "/file"), "good\n");
    ASSERT_TRUE(back.kept.has_value());
    EXPECT_FALSE(back.kept->on_hold);
}

// Bringing a copy back on request lifts the hold only when the state folder
// keeps that: a restore whose change cannot be written says so and leaves
// the hold on, in memory as in the state folder, so that a start after a
// crash finds what the user was told rather than an empty disk on hold.
TEST_F(Kept, ARestoreWhoseLiftedHoldCannotBeWrittenIsRefusedAndTheHoldStays) {
    Disk disk = make_kept("Steady");
    as_user(fmt::format("echo good > '{}/file'", disk.mount_point));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Steady")));
    as_user(fmt::format("echo newer > '{}/file'", disk.mount_point));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Steady")));
    reboot([&] { damage_last_copy(disk.key); });
    auto copies = copies_of("Steady");
    ASSERT_TRUE(copies.on_hold);
    const SavedCopy& good = copies.copies.back();

    const char* state = "/var/lib/volimo";
    ASSERT_EQ(::mount(nullptr, state, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    Answer restored = e2e::ask(vtest1, request::RestoreCopy{DiskRef{"Steady"}, good.number, good.id, true});
    ASSERT_EQ(::mount(nullptr, state, nullptr, MS_REMOUNT | MS_BIND, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(what(restored), "failed: the startup disks cannot be saved: Read-only file system (os error 30)");
    EXPECT_TRUE(copies_of("Steady").on_hold);
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_EQ(e2e::read_file(status.disks[0].mount_point + "/file"), "good\n");

    // Killed, the daemon starts again with the hold it wrote last.
    ASSERT_EQ(e2e::volimod().stop(SIGKILL), 128 + SIGKILL);
    for (const auto& line : e2e::mounts())
        if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
    ASSERT_TRUE(e2e::volimod().start());
    EXPECT_TRUE(copies_of("Steady").on_hold);
    EXPECT_EQ(copies_of("Steady").copies, copies.copies);
}

// The files count as unchanged only when written before the save began: a
// write in the same tick of the coarse clock counts as a change.
void past_this_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST_F(Kept, UnchangedFilesAreNotWrittenAgainExceptOnRequest) {
    Disk disk = make_kept("Still");
    as_user(fmt::format("echo still > '{}/file'", disk.mount_point));
    past_this_tick();
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Still")));
    EXPECT_EQ(copies_of("Still").copies.size(), 1u);

    // Nothing changed: the stop writes nothing.
    reboot();
    EXPECT_EQ(copies_of("Still").copies.size(), 1u);

    // The first save after a start has nothing to compare with; then an
    // eject of an unchanged disk writes nothing either. (The files just
    // brought back may bear times up to a tick ahead of the coarse clock.)
    past_this_tick();
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Still")));
    EXPECT_EQ(copies_of("Still").copies.size(), 2u);
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Still"}, false, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    EXPECT_EQ(copies_of("Still").copies.size(), 2u);

    // A file touched with a time in the past still counts as changed.
    Disk again = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{"Still"}}));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Still")));
    past_this_tick();
    as_user(fmt::format("touch -d '2001-01-01' '{}/file'", again.mount_point));
    reboot();
    EXPECT_EQ(copies_of("Still").copies.size(), 3u);
}

TEST_F(Kept, AFileMappedSharedIsSavedEveryTime) {
    Disk disk = make_kept("Mapped");
    as_user(fmt::format("head -c 4096 /dev/zero > '{}/shared'", disk.mount_point));
    past_this_tick();
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Mapped")));
    // A program maps the file shared and closes it: its writes move no time.
    e2e::RunOptions options;
    options.limit = std::chrono::seconds(20);
    std::thread mapper([&] {
        e2e::run_as(vtest1,
                    {"/usr/bin/python3", "-c",
                     fmt::format("import mmap,time\nf=open('{}/shared','r+b')\nm=mmap.mmap(f.fileno(),0)\n"
                                 "f.close()\nopen('{}/ready','w').close()\ntime.sleep(5)",
                                 disk.mount_point, e2e::vtest1.home)},
                    options);
    });
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_file(e2e::vtest1.home + "/ready").has_value(); }));
    past_this_tick();
    reboot();  // the stop saves, and must not trust the times
    EXPECT_EQ(copies_of("Mapped").copies.size(), 2u);
    mapper.join();
}

// The saving timer passes every 30 seconds: a user whose interval is 0 is
// never saved by it, one with an interval is saved once due (at once, the
// first time after a start).
TEST_F(Kept, TheTimerSavesOnlyUsersWithAnInterval) {
    ASSERT_TRUE(e2e::volimod().restart());
    auto started = std::chrono::steady_clock::now();
    Answer never = e2e::ask(vtest1, request::SaveInterval{0});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(never)) << what(never);
    Disk disk = make_kept("Timed");
    as_user(fmt::format("echo tick > '{}/file'", disk.mount_point));

    std::this_thread::sleep_until(started + std::chrono::seconds(33));
    EXPECT_TRUE(copies_of("Timed").copies.empty());

    Answer every = e2e::ask(vtest1, request::SaveInterval{5});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(every)) << what(every);
    EXPECT_TRUE(e2e::wait_until([&] { return !copies_of("Timed").copies.empty(); }, std::chrono::seconds(40)));
    e2e::ask(vtest1, request::SaveInterval{10});
}

// A save killed half-way leaves the last copy as it was and a ".tar.new"
// that the next save writes over.
TEST_F(Kept, ADaemonKilledWhileSavingKeepsTheLastCopy) {
    Disk disk = make_kept("Big", 2, 512 * kMiB);
    as_user(fmt::format("echo first > '{}/file'", disk.mount_point));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Big")));
    const std::string last = std::string(kSaved) + "/" + disk.key + ".tar";
    const std::string fresh = last + ".new";
    struct stat before{};
    ASSERT_EQ(::stat(last.c_str(), &before), 0);

    as_user(fmt::format("head -c 400M /dev/urandom > '{}/big'", disk.mount_point));
    std::thread saver([] {
        e2e::raw_exchange(vtest1, R"({"version":1,"request":"save","disk":"Big"})");
    });
    bool writing = e2e::wait_until([&] {
        struct stat st{};
        return ::stat(fresh.c_str(), &st) == 0 && st.st_size > 0;
    });
    EXPECT_EQ(e2e::volimod().stop(SIGKILL), 128 + SIGKILL);
    saver.join();
    ASSERT_TRUE(writing) << "the save was never seen writing";

    struct stat after{};
    ASSERT_EQ(::stat(last.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The disk outlived the daemon; the next save completes.
    ASSERT_TRUE(e2e::volimod().start());
    Answer again = save("Big");
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(again)) << what(again);
    EXPECT_EQ(copies_of("Big").copies.size(), 2u);
    struct stat gone{};
    EXPECT_NE(::stat(fresh.c_str(), &gone), 0);
}

// A file moved from a folder the save has passed into one it has yet to
// reach is met twice: the archive would hold more than the disk can, and the
// save stops instead of writing a copy that could never be brought back.
TEST_F(Kept, FilesThatGrowPastTheDiskWhileSavedLeaveTheLastCopy) {
    // 40 MiB gives 20480 inodes, room for the empty files.
    Disk disk = make_kept("Full", 2, 40 * kMiB);
    const std::string top = disk.mount_point;
    // The save walks folders in the order the kernel lists them: the first
    // listed gets the big file, the second many empty files that give the
    // test time to move the big file on into the third.
    as_user(fmt::format("mkdir '{0}/x' '{0}/y' '{0}/z'", top));
    std::vector<std::string> order;
    if (DIR* dir = ::opendir(top.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') order.push_back(top + "/" + entry->d_name);
        ::closedir(dir);
    }
    ASSERT_EQ(order.size(), 3u);
    as_user(fmt::format("head -c 24M /dev/urandom > '{}/big' && cd '{}' && seq 20000 | xargs touch", order[0], order[1]));
    Disk first = disk_of(save("Full"));
    EXPECT_TRUE(first.startup);  // every "disk" answer tells the startup state
    EXPECT_TRUE(first.kept.has_value());
    const std::string last = std::string(kSaved) + "/" + disk.key + ".tar";
    const std::string fresh = last + ".new";
    struct stat before{};
    ASSERT_EQ(::stat(last.c_str(), &before), 0);

    std::string reply;
    std::thread saver([&] { reply = e2e::raw_exchange(vtest1, R"({"version":1,"request":"save","disk":"Full"})").bytes; });
    bool past_big = false;
    for (int tries = 0; tries < 10000 && !past_big; ++tries) {
        struct stat st{};
        past_big = ::stat(fresh.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(24 * kMiB);
        if (!past_big) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int moved = ::rename((order[0] + "/big").c_str(), (order[2] + "/big").c_str());
    saver.join();
    ASSERT_TRUE(past_big) << "the save was never seen past the big file";
    ASSERT_EQ(moved, 0);
    EXPECT_NE(reply.find("its files could not be saved: its files grew to more than the disk holds as they were saved"),
              std::string::npos)
        << reply;

    struct stat after{};
    ASSERT_EQ(::stat(last.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(copies_of("Full").copies.size(), 1u);
    auto status = e2e::status_of(vtest1);
    auto full = std::find_if(status.disks.begin(), status.disks.end(), [](const Disk& d) { return d.name == "Full"; });
    ASSERT_NE(full, status.disks.end());
    ASSERT_TRUE(full->kept.has_value());
    EXPECT_NE(full->kept->save_error.value_or("").find("grew to more than the disk holds"), std::string::npos);
    Disk erased = disk_of(e2e::ask(vtest1, request::Erase{DiskRef{"Full"}, false, std::nullopt}));
    EXPECT_TRUE(erased.startup);
    EXPECT_TRUE(erased.kept.has_value());
}

TEST_F(Kept, KeepCurrentReleasesTheHold) {
    Disk disk = make_kept("Current");
    reboot([&] { damage_last_copy(disk.key); });
    ASSERT_TRUE(copies_of("Current").on_hold);

    Answer kept = e2e::ask(vtest1, request::KeepCurrent{DiskRef{"Current"}, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(kept)) << what(kept);
    EXPECT_FALSE(copies_of("Current").on_hold);
    // The first timer pass, 30 seconds after the start, saves the disk: a
    // new last copy, readable this time.
    EXPECT_TRUE(e2e::wait_until([&] { return copies_of("Current").copies.at(0).disk_size == 32 * kMiB; },
                                std::chrono::seconds(45)));
}

// A copy made at a larger size than the entry now asks for brings the disk
// back at the copy's size, so that its files fit.
TEST_F(Kept, ACopyLargerThanTheEntryMakesTheDiskAtItsSize) {
    Disk disk = make_kept("Shrunk", 2, 32 * kMiB);
    as_user(fmt::format("echo kept > '{}/file'", disk.mount_point));
    past_this_tick();  // so that the stop finds nothing changed and keeps this copy
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Shrunk")));
    Answer resized = e2e::ask(vtest1, request::Resize{DiskRef{"Shrunk"}, 16 * kMiB});
    ASSERT_EQ(disk_of(resized).size, 16 * kMiB);
    reboot();
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_EQ(status.disks[0].size, 32 * kMiB);
    EXPECT_EQ(e2e::read_file(status.disks[0].mount_point + "/file"), "kept\n");
}

// The copy holds the disk's folders to make as they were saved: they come
// back with it rather than standing in its way.
TEST_F(Kept, FoldersToMakeComeBackWithTheirFiles) {
    DiskSpec spec;
    spec.name = "Tidy";
    spec.size = 16 * kMiB;
    spec.keep_files = true;
    spec.folders = {"cache", "notes"};
    Disk disk = disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
    as_user(fmt::format("echo inside > '{}/cache/file' && rmdir '{}/notes'", disk.mount_point, disk.mount_point));
    reboot();
    auto status = e2e::status_of(vtest1);
    ASSERT_EQ(status.disks.size(), 1u);
    ASSERT_TRUE(status.disks[0].kept.has_value());
    EXPECT_FALSE(status.disks[0].kept->on_hold) << e2e::volimod().log();
    EXPECT_EQ(e2e::read_file(disk.mount_point + "/cache/file"), "inside\n");
    struct stat notes{};
    EXPECT_EQ(::stat((disk.mount_point + "/notes").c_str(), &notes), 0) << "a folder to make is made after the copy";
}

// Making a kept startup disk again with "create" and startup replaces its
// entry and, keeping its files, brings them back like "startup create".
TEST_F(Kept, CreateWithStartupOverAKeptEntryBringsTheFilesBack) {
    Disk disk = make_kept("Again", 2, 16 * kMiB);
    as_user(fmt::format("echo again > '{}/file'", disk.mount_point));
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Again"}, false, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    DiskSpec spec;
    spec.name = "Again";
    spec.size = 8 * kMiB;
    spec.keep_files = true;
    Disk again = disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
    EXPECT_EQ(again.size, 16 * kMiB) << "made at the copy's size";
    EXPECT_EQ(e2e::read_file(again.mount_point + "/file"), "again\n");
    ASSERT_TRUE(again.kept.has_value());
    EXPECT_FALSE(again.kept->on_hold);
    EXPECT_EQ(e2e::status_of(vtest1).startup.size(), 1u);
}

TEST_F(Kept, OnlyTheOwnerSavesAndAPlainDiskIsNotKept) {
    Disk kept = make_kept("Mine");
    Answer other = e2e::ask(vtest2, request::Save{DiskRef{kept.id}});
    EXPECT_TRUE(refused_with<problem::NotYours>(other)) << what(other);

    DiskSpec plain;
    plain.name = "Plain";
    plain.size = 8 * kMiB;
    disk_of(e2e::ask(vtest1, request::Create{plain, false, false}));
    Answer answer = save("Plain");
    EXPECT_EQ(what(answer), "not-kept: \"Plain\" does not keep its files");
}

// Files just brought back count as unchanged at once, a file dated in the
// future among them: an eject right after writes no copy, and so rotates no
// good one away. A real change right after is still saved.
TEST_F(Kept, FilesJustBroughtBackAreNotWrittenAgain) {
    Disk disk = make_kept("Back");
    as_user(fmt::format("cd '{}' && mkdir -p a/b && echo back > a/b/file && touch -d '2100-01-01' a/b/file a",
                        disk.mount_point));
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Back"}, false, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    ASSERT_EQ(copies_of("Back").copies.size(), 1u);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{"Back"}}));
        ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Back"}, false, std::nullopt});
        ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
        EXPECT_EQ(copies_of("Back").copies.size(), 1u);
    }
    Disk again = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{"Back"}}));
    as_user(fmt::format("echo more >> '{}/a/b/file'", again.mount_point));
    ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Back"}, false, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    EXPECT_EQ(copies_of("Back").copies.size(), 2u);
}

// One file whose records the reader would refuse: the save is refused,
// naming it, rather than written as a copy that could never come back.
TEST_F(Kept, AFileTheReaderWouldRefuseIsNamedAndNoCopyIsLeft) {
    Disk disk = make_kept("Attributes", 2, 64 * kMiB);
    const std::string big = disk.mount_point + "/big";
    ASSERT_TRUE(e2e::write_file(big, "data"));
    std::string value(65536, 'v');
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(::setxattr(big.c_str(), fmt::format("user.a{}", i).c_str(), value.data(), value.size(), 0), 0)
            << i << ": " << std::strerror(errno);
    EXPECT_EQ(what(save("Attributes")), "failed: its files could not be saved: big: it has more holes and extended "
                                        "attributes than an archive holds for one file");
    EXPECT_EQ(e2e::names_in(kSaved), std::vector<std::string>{});
}

void remove_startup_disks_of(const e2e::User& user) {
    for (const StartupDisk& startup : e2e::status_of(user).startup)
        e2e::ask(user, request::StartupRemove{DiskRef{startup.spec.name}, std::nullopt});
}

// A long save of one user's disk holds up no other disk: another user's
// eject, with its own save, is answered while the first save still writes.
TEST_F(Kept, ALongSaveHoldsUpNoOtherDisk) {
    Disk big = make_kept("Long", 2, 1024 * kMiB);
    as_user(fmt::format("head -c 600M /dev/zero > '{}/big'", big.mount_point));
    DiskSpec spec;
    spec.name = "Quick";
    spec.size = 8 * kMiB;
    spec.keep_files = true;
    Disk quick = disk_of(e2e::ask(vtest2, request::Create{spec, true, false}));
    e2e::as_user(vtest2, fmt::format("echo quick > '{}/file'", quick.mount_point));

    const std::string fresh = std::string(kSaved) + "/" + big.key + ".tar.new";
    std::thread saver([] { e2e::raw_exchange(vtest1, R"({"version":1,"request":"save","disk":"Long"})"); });
    bool writing = e2e::wait_until([&] {
        struct stat st{};
        return ::stat(fresh.c_str(), &st) == 0 && st.st_size > 0;
    });
    Answer ejected = e2e::ask(vtest2, request::Eject{DiskRef{"Quick"}, false, std::nullopt});
    struct stat st{};
    bool still_writing = ::stat(fresh.c_str(), &st) == 0;
    saver.join();
    EXPECT_TRUE(writing) << "the save was never seen writing";
    EXPECT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    EXPECT_TRUE(still_writing) << "the eject waited for the other disk's save";
    EXPECT_EQ(e2e::names_in(kSaved).size(), 2u) << "each disk has its last copy, and nothing is being written";
    remove_startup_disks_of(vtest2);
}

// The copies live on the file system of the state folder, here a small one:
// 128 MB, of which 32 MB stay for the state files and each of the users who
// keep files may take an equal share of the rest.
TEST_F(Kept, OneUsersCopiesNeverStopAnotherUsersEject) {
    const char* state = "/var/lib/volimo";
    ASSERT_EQ(::mount(nullptr, state, nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=128m"), 0)
        << std::strerror(errno);
    auto no_partial_copies = [] {
        for (const std::string& name : e2e::names_in(kSaved))
            if (name.ends_with(".new")) return false;
        return true;
    };

    // Alone, vtest1 may take the 96 MB: two copies of 40 MB fit, a third
    // (with the two kept besides it) does not, and is not written.
    Disk mine = make_kept("Mine", 2, 64 * kMiB);
    as_user(fmt::format("head -c 40M /dev/zero > '{}/data'", mine.mount_point));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Mine")));
    as_user(fmt::format("echo 2 >> '{}/data'", mine.mount_point));
    Answer second = save("Mine");
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(second)) << what(second);
    Answer third = save("Mine");
    EXPECT_EQ(what(third), "failed: its files could not be saved: the copies of its owner's disks would take more "
                           "than their share of /var/lib/volimo/saved, 96 MB: keep fewer copies or fewer files");
    EXPECT_TRUE(no_partial_copies());
    EXPECT_EQ(copies_of("Mine").copies.size(), 2u);

    // vtest2 comes to keep files: vtest1 now stands over the half that is
    // its share, and gives up its earlier copy for vtest2's eject to save.
    DiskSpec spec;
    spec.name = "Theirs";
    spec.size = 32 * kMiB;
    spec.keep_files = true;
    Disk theirs = disk_of(e2e::ask(vtest2, request::Create{spec, true, false}));
    e2e::as_user(vtest2, fmt::format("head -c 20M /dev/zero > '{}/data'", theirs.mount_point));
    Answer ejected = e2e::ask(vtest2, request::Eject{DiskRef{"Theirs"}, false, std::nullopt});
    EXPECT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    Answer listed = e2e::ask(vtest2, request::Copies{DiskRef{"Theirs"}});
    ASSERT_TRUE(std::holds_alternative<answer::Copies>(listed)) << what(listed);
    EXPECT_EQ(std::get<answer::Copies>(listed).copies.size(), 1u);
    EXPECT_EQ(copies_of("Mine").copies.size(), 1u) << "the last copy stays";
    EXPECT_TRUE(no_partial_copies());

    // vtest1's next copy would go past its 48 MB; the state files are
    // still written.
    as_user(fmt::format("echo 3 >> '{}/data'", mine.mount_point));
    EXPECT_EQ(what(save("Mine")), "failed: its files could not be saved: the copies of its owner's disks would take "
                                  "more than their share of /var/lib/volimo/saved, 48 MB: keep fewer copies or fewer "
                                  "files");
    EXPECT_TRUE(std::holds_alternative<answer::Done>(e2e::ask(vtest2, request::SaveInterval{5})));
    EXPECT_TRUE(std::holds_alternative<answer::Done>(e2e::ask(vtest2, request::SaveInterval{10})));

    remove_startup_disks_of(vtest2);
    ASSERT_EQ(::mount(nullptr, state, nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=50%"), 0);
}

// The state folder's file system made small for one test, and given back
// its size whatever the test's end.
class SmallStateFolder {
public:
    explicit SmallStateFolder(const char* size) {
        ok_ = ::mount(nullptr, kStateFolder, nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                      fmt::format("size={}", size).c_str()) == 0;
    }
    ~SmallStateFolder() { ::mount(nullptr, kStateFolder, nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=50%"); }
    bool ok() const { return ok_; }

private:
    static constexpr const char* kStateFolder = "/var/lib/volimo";
    bool ok_ = false;
};

// A startup disk of `user` that keeps its files, with `mib` MiB of data.
Disk kept_with_data(const e2e::User& user, const std::string& name, uint64_t mib, uint32_t copies = 2) {
    DiskSpec spec;
    spec.name = name;
    spec.size = 64 * kMiB;
    spec.keep_files = true;
    spec.copies = copies;
    Disk disk = disk_of(e2e::ask(user, request::Create{spec, true, false}));
    if (mib) e2e::as_user(user, fmt::format("head -c {}M /dev/urandom > '{}/data'", mib, disk.mount_point));
    return disk;
}

// 100 MB, of which 68 MB are for copies: three copies of 20 MB fit, and a
// fourth save finds its room in the earliest copy its own rotation deletes.
// A save that cannot fit asks for fewer copies, and asking for none makes
// room for it, for the eject and for the stop pass.
TEST_F(Kept, KeepingFewerCopiesMakesRoomForTheNextSave) {
    SmallStateFolder small("100m");
    ASSERT_TRUE(small.ok()) << std::strerror(errno);
    Disk disk = kept_with_data(vtest1, "Room", 20);
    for (int i = 1; i <= 4; ++i) {
        as_user(fmt::format("echo {} > '{}/mark'", i, disk.mount_point));
        Answer saved_now = save("Room");
        ASSERT_TRUE(std::holds_alternative<answer::Disk>(saved_now)) << i << ": " << what(saved_now);
    }
    EXPECT_EQ(copies_of("Room").copies.size(), 3u);

    as_user(fmt::format("head -c 30M /dev/urandom > '{}/data' && echo 5 > '{}/mark'", disk.mount_point,
                        disk.mount_point));
    EXPECT_EQ(what(save("Room")), "failed: its files could not be saved: the copies of its owner's disks would take "
                                  "more than their share of /var/lib/volimo/saved, 68 MB: keep fewer copies or fewer "
                                  "files");
    auto kept = e2e::volimo(vtest1, {"keep", "Room", "--copies", "0"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    Answer saved_now = save("Room");
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(saved_now)) << what(saved_now);
    EXPECT_EQ(copies_of("Room").copies.size(), 1u);

    // The stop pass saves the change; the next start brings it back.
    as_user(fmt::format("echo 6 > '{}/mark'", disk.mount_point));
    reboot();
    auto again = e2e::disk_named(vtest1, "Room");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(e2e::read_file(again->mount_point + "/mark"), "6\n");
    as_user(fmt::format("echo 7 > '{}/mark'", again->mount_point));
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Room"}, false, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    Disk back = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{"Room"}}));
    EXPECT_EQ(e2e::read_file(back.mount_point + "/mark"), "7\n");
}

// A file system of its own at the saved folder holds copies only: all of it
// is theirs, and the state files' reserve stays on theirs.
TEST_F(Kept, ASavedFolderOfItsOwnKeepsNoReserve) {
    ::mkdir(kSaved, 0700);
    ASSERT_EQ(::mount("copies", kSaved, "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700"), 0)
        << std::strerror(errno);
    struct Unmount {
        ~Unmount() { ::umount2(kSaved, MNT_DETACH); }
    } unmount;
    Disk disk = kept_with_data(vtest1, "Own", 4);
    Answer saved_now = save("Own");
    EXPECT_TRUE(std::holds_alternative<answer::Disk>(saved_now)) << what(saved_now);
    as_user(fmt::format("echo more > '{}/more'", disk.mount_point));
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Own"}, false, std::nullopt});
    EXPECT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    EXPECT_EQ(copies_of("Own").copies.size(), 2u);
}

// 200 MB, 168 MB for copies, 84 MB the share of each of two users. Eight
// saves of one user at the same moment take no room another user's share
// needs: that user's disk, grown, is still saved as it is ejected.
TEST_F(Kept, SavesAtOnceLeaveAnotherUsersShare) {
    SmallStateFolder small("200m");
    ASSERT_TRUE(small.ok()) << std::strerror(errno);
    Disk theirs = kept_with_data(vtest2, "Theirs", 10);
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(e2e::ask(vtest2, request::Save{DiskRef{"Theirs"}})));
    for (int i = 0; i < 8; ++i) kept_with_data(vtest1, fmt::format("Mine{}", i), 18);

    std::vector<std::thread> savers;
    std::atomic<int> written{0};
    for (int i = 0; i < 8; ++i)
        savers.emplace_back([i, &written] {
            auto reply = e2e::raw_exchange(
                vtest1, fmt::format(R"({{"version":1,"request":"save","disk":"Mine{}"}})", i));
            if (reply.bytes.find(R"("answer":"disk")") != std::string::npos) ++written;
        });
    for (std::thread& saver : savers) saver.join();
    EXPECT_EQ(written.load(), 4) << "the saves within the share are written, and no more";

    e2e::as_user(vtest2, fmt::format("head -c 40M /dev/urandom > '{}/more'", theirs.mount_point));
    Answer ejected = e2e::ask(vtest2, request::Eject{DiskRef{"Theirs"}, false, std::nullopt});
    EXPECT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    remove_startup_disks_of(vtest2);
}

// A user over their share is not held to it while there is room: a
// newcomer's tiny kept disk, with or without a copy, stops none of their
// saves.
TEST_F(Kept, ANewcomersTinyDiskStopsNoOneElsesSaves) {
    SmallStateFolder small("200m");
    ASSERT_TRUE(small.ok()) << std::strerror(errno);
    Disk big = kept_with_data(vtest1, "Big", 30);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Big")));

    Disk tiny = kept_with_data(vtest2, "Tiny", 0);
    e2e::as_user(vtest2, fmt::format("head -c 512K /dev/urandom > '{}/data'", tiny.mount_point));
    Answer saved_now = save("Big");
    EXPECT_TRUE(std::holds_alternative<answer::Disk>(saved_now)) << what(saved_now);

    ASSERT_TRUE(std::holds_alternative<answer::Disk>(e2e::ask(vtest2, request::Save{DiskRef{"Tiny"}})));
    as_user(fmt::format("echo more > '{}/more'", big.mount_point));
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Big"}, false, std::nullopt});
    EXPECT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    EXPECT_EQ(copies_of("Big").copies.size(), 3u);
    remove_startup_disks_of(vtest2);
}

// The limit of open files: the daemon takes its hard limit as it starts, and
// with too few left a save or a bringing back is refused before it starts,
// with nothing lost and no copies put on hold, rather than failing midway.
TEST_F(Kept, TooFewFilesLeftToOpenRefusesCleanly) {
    struct rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    struct rlimit lower = own;
    lower.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    bool restarted = e2e::volimod().restart();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(restarted);
    const pid_t pid = e2e::volimod().pid();
    struct rlimit daemon{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &daemon), 0);
    EXPECT_EQ(daemon.rlim_cur, daemon.rlim_max);

    Disk disk = make_kept("Deep");
    std::string deep = "a";
    for (int i = 0; i < 199; ++i) deep += "/a";
    as_user(fmt::format("cd '{}' && mkdir -p {} && echo bottom > {}/file", disk.mount_point, deep, deep));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Deep")));
    // The soft limit alone: the daemon could raise it back itself, but only
    // does so as it starts.
    struct rlimit few{150, daemon.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);

    as_user(fmt::format("echo new > '{}/new'", disk.mount_point));
    Answer kept = e2e::ask(vtest1, request::Eject{DiskRef{"Deep"}, false, std::nullopt});
    EXPECT_EQ(what(kept), "not-saved: \"Deep\" stays: its files could not be saved: the daemon has too many files open "
                          "to do this now: try again once its other saves are done");
    EXPECT_TRUE(e2e::disk_named(vtest1, "Deep").has_value());
    EXPECT_EQ(e2e::names_in(kSaved), std::vector<std::string>{disk.key + ".tar"});

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &daemon, nullptr), 0);
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Deep"}, false, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0);
    Answer refused = e2e::ask(vtest1, request::StartupCreate{DiskRef{"Deep"}});
    EXPECT_EQ(what(refused), "failed: its saved files cannot be brought back now: the daemon has too many files open "
                             "to do this now: try again once its other saves are done");
    auto status = e2e::status_of(vtest1);
    EXPECT_TRUE(status.disks.empty());
    ASSERT_EQ(status.startup.size(), 1u);
    ASSERT_TRUE(status.startup[0].kept.has_value());
    EXPECT_FALSE(status.startup[0].kept->on_hold);

    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &daemon, nullptr), 0);
    Disk back = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{"Deep"}}));
    EXPECT_EQ(e2e::read_file(back.mount_point + "/" + deep + "/file"), "bottom\n");
    EXPECT_EQ(e2e::read_file(back.mount_point + "/new"), "new\n");
}

// Each kept disk is watched for changes while it is mounted; once it is
// ejected nothing of that watch stays open in the daemon, however many disks
// come and go.
TEST_F(Kept, AnEjectedDiskLeavesNothingOpenInTheDaemon) {
    const pid_t daemon = e2e::volimod().pid();
    auto open_in_daemon = [&] { return e2e::run_as(root, {"/bin/ls", fmt::format("/proc/{}/fd", daemon)}).out; };
    auto make_save_and_eject = [](int round) {
        Disk disk = make_kept("Passing");
        as_user(fmt::format("echo {} > '{}/file'", round, disk.mount_point));
        ASSERT_TRUE(std::holds_alternative<answer::Disk>(save("Passing")));
        Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Passing"}, false, std::nullopt});
        ASSERT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
        e2e::ask(vtest1, request::StartupRemove{DiskRef{"Passing"}, std::nullopt});
    };
    // The first kept disk starts what stays for all of them (the timer).
    make_save_and_eject(0);
    const std::string before = open_in_daemon();
    for (int round = 1; round <= 3; ++round) make_save_and_eject(round);
    // A connection's descriptor may still be closing as its answer arrives.
    std::string after = open_in_daemon();
    for (int wait = 0; wait < 100 && after != before; ++wait, after = open_in_daemon())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(after, before);
}

}  // namespace

E2E_MAIN()
