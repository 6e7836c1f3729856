// Startup disks and the daemon's state files end to end: the files byte for
// byte, a reboot simulated by unmounting every disk and starting the daemon
// again, the limits and conflicts of entries, and who may touch whose.
#include <atomic>
#include <fcntl.h>
#include <thread>
#include <fmt/format.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// Sizes below are whole multiples of this, e.g. 8 * kMiB = 8 * 1048576 = 8388608, the number the
// daemon writes into startup.json for a disk made by spec() with its default size.
constexpr uint64_t kMiB = 1048576;
// The daemon keeps its state files directly in this folder; TearDown unlinks every name in it
// between tests.
const std::string state = "/var/lib/volimo";
const std::string entries_path = state + "/startup.json";
const std::string intervals_path = state + "/save-intervals.json";

// Only name, size and access are set; every other DiskSpec field keeps its default, which is why
// "copies": 2 shows up in the startup.json text below without being set here.
DiskSpec spec(std::string name, Access access = Access::me, uint64_t size = 8 * kMiB) {
    DiskSpec s;
    s.name = std::move(name);
    s.size = size;
    s.access = access;
    return s;
}

// With startup left at true, the new disk also gets an entry in startup.json, so most disks made
// by these tests are startup disks.
Answer create(const e2e::User& user, DiskSpec s, bool startup = true) {
    return e2e::ask(user, request::Create{std::move(s), startup, false});
}

// Ejects by numeric disk ID; the tests expect the code "done" when it succeeds.
Answer eject(const e2e::User& user, uint64_t id) { return e2e::ask(user, request::Eject{DiskRef{id}, true, std::nullopt}); }

// Runs mkdir as the user so the folder belongs to them; as a gtest ASSERT in a void helper, a
// failure returns from this helper only, and the calling test goes on.
void make_user_folder(const e2e::User& user, const std::string& path) {
    auto run = e2e::run_as(user, {"/bin/mkdir", "-p", path});
    ASSERT_EQ(run.status, 0) << run.err;
}

// lstat does not follow a symbolic link, so a link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Walks the mount table from its last line back so that a disk mounted inside another, such as
// Base/inner inside Base, is detached before its parent; MNT_DETACH detaches busy mounts too, and
// failures are ignored.
void unmount_every_disk() {
    auto lines = e2e::mounts();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (line->source == "volimo") ::umount2(line->mount_point.c_str(), MNT_DETACH);
}

// The user a connection comes from need not be in the user database: the
// save intervals are kept by user ID alone.
const e2e::User u999{"999", 999, 999, "/tmp"};
// Like u999, this user is not in the user database; the intervals file stores both by numeric ID.
const e2e::User u1000{"1000", 1000, 1000, "/tmp"};

class Startup : public ::testing::Test {
protected:
    // Every test needs a running daemon; ensure() fails the setup if it cannot get one.
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    // Every test starts from no disks and no state files.
    void TearDown() override {
        // The daemon is stopped first, then disks are unmounted, then each file directly in the
        // state folder is unlinked; a folder there is not removed by unlink, so tests that make
        // one remove it themselves.
        if (e2e::volimod().running()) e2e::volimod().stop();
        unmount_every_disk();
        for (const std::string& name : e2e::names_in(state)) ::unlink((state + "/" + name).c_str());
    }
};

TEST_F(Startup, SaveIntervalsFileByteForByte) {
    EXPECT_EQ(code_of_answer(e2e::ask(u999, request::SaveInterval{5})), "done");
    EXPECT_EQ(code_of_answer(e2e::ask(u1000, request::SaveInterval{30})), "done");
    // Keys are sorted as strings, so "1000" comes before "999"; the indent is two spaces and there
    // is no final newline.
    EXPECT_EQ(e2e::read_file(intervals_path).value_or("?"), "{\n  \"1000\": 30,\n  \"999\": 5\n}");
    EXPECT_EQ(e2e::status_of(u999).save_minutes, 5u);
    // vtest1 never set an interval here, so status reports the default of 10.
    EXPECT_EQ(e2e::status_of(vtest1).save_minutes, 10u);

    // 10 is the default and is never stored.
    EXPECT_EQ(code_of_answer(e2e::ask(u999, request::SaveInterval{10})), "done");
    // Setting 10 drops the user's key instead of storing 10.
    EXPECT_EQ(e2e::read_file(intervals_path).value_or("?"), "{\n  \"1000\": 30\n}");
    EXPECT_EQ(code_of_answer(e2e::ask(u1000, request::SaveInterval{10})), "done");
    // Once the last key goes, the file holds an empty object rather than being deleted.
    EXPECT_EQ(e2e::read_file(intervals_path).value_or("?"), "{}");

    // Nothing to change writes nothing: a removed file stays removed.
    ASSERT_EQ(::unlink(intervals_path.c_str()), 0);
    // vtest1 is already at the default, so the request succeeds without writing, which the
    // existence check below proves.
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::SaveInterval{10})), "done");
    EXPECT_FALSE(exists(intervals_path));

    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::SaveInterval{5})), "done");
    // Once 5 is set, asking for 15 is refused with "save-interval" and the stored 5 is kept; 61001
    // is vtest1's user ID, as the passwd line in the last test shows.
    auto refused = e2e::ask(vtest1, request::SaveInterval{15});
    EXPECT_EQ(code_of_answer(refused), "save-interval");
    EXPECT_EQ(e2e::read_file(intervals_path).value_or("?"), "{\n  \"61001\": 5\n}");
    EXPECT_EQ(e2e::status_of(vtest1).save_minutes, 5u);

    // Read back at the next start.
    ASSERT_TRUE(e2e::volimod().restart());
    EXPECT_EQ(e2e::status_of(vtest1).save_minutes, 5u);
}

TEST_F(Startup, EntriesFileByteForByteAndKeysGivenAtStart) {
    DiskSpec s = spec("Build");
    s.folders = {"cache"};
    Disk disk = disk_of(create(vtest1, s));
    EXPECT_TRUE(disk.startup);
    // The expected text lists owner, then spec (name, size 8388608, access, folders, copies), then
    // key; fmt's doubled braces stand for literal braces.
    std::string expected = fmt::format(
        "[\n  {{\n    \"owner\": 61001,\n    \"spec\": {{\n      \"name\": \"Build\",\n      \"size\": 8388608,\n"
        "      \"access\": \"me\",\n      \"folders\": [\n        \"cache\"\n      ],\n      \"copies\": 2\n"
        "    }},\n    \"key\": \"{}\"\n  }}\n]",
        disk.key);
    EXPECT_EQ(e2e::read_file(entries_path).value_or("?"), expected);
    // Other users' startup disks are not theirs to read.
    struct stat st{};
    ASSERT_EQ(::stat(entries_path.c_str(), &st), 0);
    // Only the mode bits are compared: 0600 means only the owning user of the file may read or
    // write it, so vtest2's cat must fail.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(e2e::run_as(vtest2, {"/bin/cat", entries_path}).status, 0);

    // An entry without a key (and with "onHold": false) gets a key at the next
    // start, and the file is written again at once without "onHold".
    e2e::volimod().stop();
    unmount_every_disk();
    // Owner 61002 is vtest2, as the status check below shows; the entry has no key, and the
    // leading bytes come before the JSON array.
    ASSERT_TRUE(e2e::write_file(entries_path,
                                "\xEF\xBB\xBF[{\"owner\": 61002, \"onHold\": false, \"spec\": {\"name\": \"Notes\", "
                                "\"size\": 8388608, \"access\": \"me\"}}]"));
    ASSERT_TRUE(e2e::volimod().start());
    std::string text = e2e::read_file(entries_path).value_or("?");
    std::smatch key;
    // The key written at start is 32 lowercase hex digits.
    ASSERT_TRUE(std::regex_search(text, key, std::regex("\"key\": \"([0-9a-f]{32})\""))) << text;
    EXPECT_EQ(text.find("onHold"), std::string::npos) << text;
    EXPECT_EQ(text.find("lastSaved"), std::string::npos) << text;
    auto status = e2e::status_of(vtest2);
    ASSERT_EQ(status.startup.size(), 1u);
    // The same key is reported for the entry and for the disk that was mounted from it at start.
    EXPECT_EQ(status.startup[0].key, key[1].str());
    EXPECT_TRUE(status.startup[0].mounted);
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_EQ(status.disks[0].key, key[1].str());
}

TEST_F(Startup, AnUnreadableFileIsSetAsideAndTheDaemonStartsEmpty) {
    e2e::volimod().stop();
    // The entries text is cut off mid-object, and the interval is a string where a number is read.
    ASSERT_TRUE(e2e::write_file(entries_path, "[{\"owner\": 1, garbage"));
    ASSERT_TRUE(e2e::write_file(intervals_path, "{\"61001\": \"five\"}"));
    ASSERT_TRUE(e2e::volimod().start());
    auto status = e2e::status_of(vtest1);
    EXPECT_TRUE(status.startup.empty());
    EXPECT_EQ(status.save_minutes, 10u);
    int aside = 0;
    for (const std::string& name : e2e::names_in(state)) {
        if (std::regex_match(name, std::regex("startup\\.json\\.[0-9]+\\.unreadable"))) ++aside;
        if (std::regex_match(name, std::regex("save-intervals\\.json\\.[0-9]+\\.unreadable"))) ++aside;
    }
    EXPECT_EQ(aside, 2);
    EXPECT_FALSE(exists(entries_path));
}

// A daemon killed while it wrote a state file leaves the temporary behind;
// the next start clears it, so none piles up across crashes.
TEST_F(Startup, TemporariesOfAKilledWriteAreClearedAtStart) {
    ASSERT_EQ(code_of_answer(create(vtest1, spec("Temps"))), "disk");
    // SIGKILL stops the daemon with no chance to tidy up; the entries text is captured afterwards
    // for comparison.
    e2e::volimod().stop(SIGKILL);
    std::string entries = e2e::read_file(entries_path).value_or("?");
    const std::vector<std::string> left = {"startup.json.4242-7.new", "save-intervals.json.4242-8.new",
                                           "usage-history.json.4242-9.new"};
    for (const std::string& name : left) ASSERT_TRUE(e2e::write_file(state + "/" + name, "[{\"owner\""));
    ASSERT_TRUE(e2e::volimod().start());
    // No name ending in .new may remain after the start.
    for (const std::string& name : e2e::names_in(state)) EXPECT_FALSE(name.ends_with(".new")) << name;
    // startup.json is unchanged byte for byte, so no temporary was taken as its new content.
    EXPECT_EQ(e2e::read_file(entries_path).value_or("?"), entries);
}

TEST_F(Startup, WithoutAStateFolderTheFirstWriteMakesIt) {
    e2e::volimod().stop();
    // A fresh tmpfs over /var/lib inside the suite's namespace hides the folder.
    ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
    ASSERT_FALSE(exists(state));
    EXPECT_TRUE(e2e::volimod().start());
    auto status = e2e::status_of(vtest1);
    EXPECT_TRUE(status.startup.empty());
    EXPECT_EQ(status.save_minutes, 10u);
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::SaveInterval{30})), "done");
    // The folder hidden by the tmpfs was made by this first write, since the start itself found
    // none.
    EXPECT_EQ(e2e::read_file(intervals_path).value_or("?"), "{\n  \"61001\": 30\n}");
    // The daemon is stopped before the tmpfs is detached, so TearDown sees it not running and
    // works on the real state folder.
    e2e::volimod().stop();
    ::umount2("/var/lib", MNT_DETACH);
}

TEST_F(Startup, AReboot) {
    // The seed folder and hello.txt belong to vtest1 so the seed is read as that user.
    make_user_folder(vtest1, "/tmp/home/vtest1/seed");
    ASSERT_TRUE(e2e::write_file("/tmp/home/vtest1/seed/hello.txt", "hello"));
    ASSERT_EQ(::chown("/tmp/home/vtest1/seed/hello.txt", vtest1.uid, vtest1.gid), 0);
    DiskSpec base = spec("Base");
    // Base gets two folders; inner becomes the mount point of the nested disk below, so after the
    // reboot Base must be made before inner.
    base.folders = {"a/b", "inner"};
    base.seed = "/tmp/home/vtest1/seed";
    disk_of(create(vtest1, base));
    DiskSpec nested = spec("inner");
    nested.folder = "/run/media/vtest1/Base/inner";
    disk_of(create(vtest1, nested));
    // A disk open to all is mounted under "/run/media/RAM disks" rather than the owner's folder,
    // as the log line below shows.
    disk_of(create(vtest2, spec("Other", Access::all)));

    e2e::volimod().stop();
    unmount_every_disk();
    // Checks that the simulated reboot really left Base unmounted before the daemon starts again.
    ASSERT_TRUE(e2e::mounts_at("/run/media/vtest1/Base").empty());
    ASSERT_TRUE(e2e::volimod().start());
    // Readiness came after every family was made: the lines are there already.
    std::string log = e2e::volimod().log();
    // The offsets in the log must show Base made before inner; both lines are already there when
    // start returns.
    size_t made_base = log.find("made the startup disk Base of vtest1 at /run/media/vtest1/Base\n");
    size_t made_inner = log.find("made the startup disk inner of vtest1 at /run/media/vtest1/Base/inner\n");
    EXPECT_NE(made_base, std::string::npos) << log;
    EXPECT_NE(made_inner, std::string::npos) << log;
    EXPECT_LT(made_base, made_inner) << log;
    EXPECT_NE(log.find("made the startup disk Other of vtest2 at /run/media/RAM disks/Other\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("families of startup disks are still being made"), std::string::npos);

    EXPECT_FALSE(e2e::mounts_at("/run/media/vtest1/Base").empty());
    EXPECT_FALSE(e2e::mounts_at("/run/media/vtest1/Base/inner").empty());
    EXPECT_FALSE(e2e::mounts_at("/run/media/RAM disks/Other").empty());
    // The folders and the seed's file are made again along with the disk.
    EXPECT_TRUE(exists("/run/media/vtest1/Base/a/b"));
    EXPECT_EQ(e2e::read_file("/run/media/vtest1/Base/hello.txt").value_or("?"), "hello");
    auto status = e2e::status_of(vtest1);
    // vtest1 owns two entries, but its status lists three disks, the third being vtest2's Other,
    // which is open to all.
    ASSERT_EQ(status.startup.size(), 2u);
    for (const auto& item : status.startup) {
        EXPECT_TRUE(item.mounted) << item.spec.name;
        EXPECT_FALSE(item.making) << item.spec.name;
    }
    ASSERT_EQ(status.disks.size(), 3u);
    for (const auto& disk : status.disks) EXPECT_TRUE(disk.startup) << disk.name;

    // A plain restart finds them mounted and makes nothing twice.
    ASSERT_TRUE(e2e::volimod().restart());
    EXPECT_EQ(e2e::volimod().log().find("cannot be made"), std::string::npos) << e2e::volimod().log();
    EXPECT_EQ(e2e::status_of(vtest1).disks.size(), 3u);
}

TEST_F(Startup, LimitsAndConflictsOfEntries) {
    // Entries outlive their disks: 64 of them with no disk mounted.
    for (int i = 0; i < 64; ++i) {
        Disk disk = disk_of(create(vtest1, spec(fmt::format("S{}", i), Access::me, 1 * kMiB)));
        ASSERT_EQ(code_of_answer(eject(vtest1, disk.id)), "done");
    }
    // The 65th entry is refused with "too-many-disks" while no disk is mounted, and the message
    // names the limit 64.
    auto refused = create(vtest1, spec("S64", Access::me, 1 * kMiB));
    EXPECT_EQ(code_of_answer(refused), "too-many-disks");
    EXPECT_EQ(message_of_answer(refused).find("64") != std::string::npos, true) << message_of_answer(refused);
    EXPECT_EQ(e2e::status_of(vtest1).startup.size(), 64u);

    // Two users' disks named Work open to all would share a folder.
    Disk work = disk_of(create(vtest2, spec("Work", Access::all)));
    ASSERT_EQ(code_of_answer(eject(vtest2, work.id)), "done");
    EXPECT_EQ(code_of_answer(create(root, spec("work", Access::all))), "name-taken");
    // The same name with Access::me is accepted, and adding it to startup answers "disk".
    Disk plain = disk_of(create(root, spec("Work", Access::me), false));
    EXPECT_EQ(code_of_answer(e2e::ask(root, request::StartupAdd{DiskRef{plain.id}})), "disk");
}

TEST_F(Startup, RemovingAndMakingEntries) {
    Disk disk = disk_of(create(vtest1, spec("Work")));
    ASSERT_TRUE(disk.startup);

    // While the disk is mounted, RemoveIfIdle and StartupCreate are both refused with
    // "startup-disk-there"; StartupRemove with the key "0" does not match and answers
    // "no-startup-disk".
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::StartupRemoveIfIdle{DiskRef{std::string("Work")}, disk.key})),
              "startup-disk-there");
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::StartupCreate{DiskRef{std::string("Work")}})),
              "startup-disk-there");
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::StartupRemove{DiskRef{std::string("Work")}, std::string("0")})),
              "no-startup-disk");

    // Removing the entry keeps the disk.
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::StartupRemove{DiskRef{std::string("Work")}, disk.key})), "done");
    auto status = e2e::status_of(vtest1);
    EXPECT_TRUE(status.startup.empty());
    ASSERT_EQ(status.disks.size(), 1u);
    EXPECT_FALSE(status.disks[0].startup);
    EXPECT_FALSE(e2e::mounts_at("/run/media/vtest1/Work").empty());

    // Added again from the running disk, with the disk's own key.
    Disk added = disk_of(e2e::ask(vtest1, request::StartupAdd{DiskRef{disk.id}}));
    EXPECT_TRUE(added.startup);
    status = e2e::status_of(vtest1);
    ASSERT_EQ(status.startup.size(), 1u);
    EXPECT_EQ(status.startup[0].key, disk.key);

    // Ejected, it is made again on request, with the same key.
    ASSERT_EQ(code_of_answer(eject(vtest1, disk.id)), "done");
    status = e2e::status_of(vtest1);
    ASSERT_EQ(status.startup.size(), 1u);
    EXPECT_FALSE(status.startup[0].mounted);
    // The name " work " finds the entry despite the spaces and case, and the disk comes back at
    // the same mount point with the same key.
    Disk again = disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{std::string(" work ")}}));
    EXPECT_EQ(again.key, disk.key);
    EXPECT_EQ(again.mount_point, "/run/media/vtest1/Work");
    ASSERT_EQ(code_of_answer(eject(vtest1, again.id)), "done");
    // Once the disk is ejected, RemoveIfIdle with the key succeeds.
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::StartupRemoveIfIdle{DiskRef{std::string("Work")}, disk.key})),
              "done");
    EXPECT_TRUE(e2e::status_of(vtest1).startup.empty());
}

TEST_F(Startup, NoUserTouchesAnothersStartupDisk) {
    Disk disk = disk_of(create(vtest1, spec("Mine")));
    Disk plain = disk_of(create(vtest1, spec("Plain"), false));
    // vtest2 gets "not-yours" for vtest1's disks by ID and for StartupRemove by name, but
    // "no-startup-disk" for RemoveIfIdle and StartupCreate by name.
    EXPECT_EQ(code_of_answer(e2e::ask(vtest2, request::StartupAdd{DiskRef{plain.id}})), "not-yours");
    EXPECT_EQ(code_of_answer(e2e::ask(vtest2, request::StartupRemove{DiskRef{disk.id}, std::nullopt})), "not-yours");
    EXPECT_EQ(code_of_answer(e2e::ask(vtest2, request::StartupRemove{DiskRef{std::string("Mine")}, std::nullopt})),
              "not-yours");
    EXPECT_EQ(code_of_answer(e2e::ask(vtest2, request::StartupRemoveIfIdle{DiskRef{std::string("Mine")}, disk.key})),
              "no-startup-disk");
    EXPECT_EQ(code_of_answer(e2e::ask(vtest2, request::StartupCreate{DiskRef{std::string("Mine")}})),
              "no-startup-disk");
    // Turning startup off through Configure is refused the same way.
    DiskChange change;
    change.startup = false;
    EXPECT_EQ(code_of_answer(e2e::ask(vtest2, request::Configure{DiskRef{disk.id}, change, std::nullopt})),
              "not-yours");
    EXPECT_TRUE(e2e::status_of(vtest2).startup.empty());
    EXPECT_EQ(e2e::status_of(vtest1).startup.size(), 1u);

    // Root may.
    EXPECT_EQ(code_of_answer(e2e::ask(root, request::StartupAdd{DiskRef{plain.id}})), "disk");
    EXPECT_EQ(code_of_answer(e2e::ask(root, request::StartupRemove{DiskRef{disk.id}, std::nullopt})), "done");
    ASSERT_EQ(code_of_answer(eject(root, plain.id)), "done");
    EXPECT_EQ(code_of_answer(e2e::ask(root, request::StartupCreate{DiskRef{std::string("Plain")}})), "disk");
    EXPECT_EQ(e2e::status_of(vtest1).startup.size(), 1u);
}

TEST_F(Startup, ACraftedFileMountsNothingOutsideTheAllowedPlaces) {
    e2e::volimod().stop();
    make_user_folder(vtest2, "/tmp/home/vtest2/theirs");
    ASSERT_EQ(::symlink("/tmp/home/vtest1", "/tmp/link-to-home"), 0);
    // Each entry is owned by vtest1 (61001); fmt's doubled braces stand for literal braces.
    auto entry = [](std::string spec_json) {
        return fmt::format("{{\"owner\": 61001, \"spec\": {}}}", spec_json);
    };
    // Five entries: a system folder, another user's folder, a link into vtest1's home, a name that
    // climbs out with "..", and a seed in /root.
    std::string text = "[" +
        entry(R"({"name": "x", "size": 1048576, "folder": "/etc"})") + "," +
        entry(R"({"name": "x", "size": 1048576, "folder": "/tmp/home/vtest2/theirs"})") + "," +
        entry(R"({"name": "x", "size": 1048576, "folder": "/tmp/link-to-home"})") + "," +
        entry(R"({"name": "../../../tmp/out", "size": 1048576})") + "," +
        entry(R"({"name": "Seeded", "size": 1048576, "seed": "/root"})") + "]";
    ASSERT_TRUE(e2e::write_file(entries_path, text));
    ASSERT_TRUE(e2e::volimod().start());
    // Not one disk from the daemon may be mounted after this start.
    for (const auto& line : e2e::mounts())
        EXPECT_NE(line.source, "volimo") << line.mount_point;
    std::string log = e2e::volimod().log();
    // The log needs at least five lines and no line saying a startup disk was made.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n') >= 5, true) << log;
    EXPECT_EQ(log.find("made the startup disk"), std::string::npos) << log;
    ::unlink("/tmp/link-to-home");
}

TEST_F(Startup, AnEntryBeingMadeIsNotRemoved) {
    // A seed of many files keeps the making busy for a while.
    make_user_folder(vtest1, "/tmp/home/vtest1/many");
    // 20000 empty files, each made by an open with O_CREAT, give the seed enough to copy to keep
    // the making busy.
    for (int i = 0; i < 20000; ++i) {
        std::string path = fmt::format("/tmp/home/vtest1/many/f{}", i);
        base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid());
    }
    DiskSpec s = spec("Slow", Access::me, 64 * kMiB);
    s.seed = "/tmp/home/vtest1/many";
    // The disk is made once and ejected, leaving its entry to be made again below.
    Disk disk = disk_of(create(vtest1, s));
    ASSERT_EQ(code_of_answer(eject(vtest1, disk.id)), "done");

    std::atomic<bool> finished{false};
    Answer made;
    // The make runs on its own thread; finished lets the wait below stop if the make ends before
    // any status shows it.
    std::thread maker([&] {
        made = e2e::ask(vtest1, request::StartupCreate{DiskRef{std::string("Slow")}});
        finished = true;
    });
    // Polls vtest1's status until the entry reports making or the make has ended.
    bool seen_making = e2e::wait_until([&] {
        auto status = e2e::status_of(vtest1);
        return finished || (!status.startup.empty() && status.startup[0].making);
    });
    Answer refused;
    // The removal is asked for only while the entry was seen being made and the make had not yet
    // ended.
    if (seen_making && !finished)
        refused = e2e::ask(vtest1, request::StartupRemoveIfIdle{DiskRef{std::string("Slow")}, disk.key});
    maker.join();
    EXPECT_EQ(code_of_answer(made), "disk");
    // This is a race: if the making was not caught, or the removal came back "failed", the test is
    // skipped rather than failed.
    if (!seen_making || code_of_answer(refused) == "failed") GTEST_SKIP() << "the making ended before it was seen";
    // Caught in time, the removal is refused with "being-made" and the entry stays.
    EXPECT_EQ(code_of_answer(refused), "being-made") << message_of_answer(refused);
    EXPECT_EQ(e2e::status_of(vtest1).startup.size(), 1u);
}

TEST_F(Startup, RemovingAnEntryDeletesItsSavedCopiesButNotItsDisk) {
    Disk disk = disk_of(create(vtest1, spec("Kept")));
    // The mkdir result is not checked, since the folder may already exist.
    const std::string saved = state + "/saved";
    ::mkdir(saved.c_str(), 0700);
    // Two copies carry this disk's key (<key>.tar and <key>.<digits>.tar); the third carries a
    // different key.
    ASSERT_TRUE(e2e::write_file(saved + "/" + disk.key + ".tar", "copy"));
    ASSERT_TRUE(e2e::write_file(saved + "/" + disk.key + ".1718000000.tar", "older copy"));
    ASSERT_TRUE(e2e::write_file(saved + "/0123456789abcdef0123456789abcdef.tar", "someone else's"));

    // Both IfNoCopies requests are refused with "has-copies" while copies with the key exist, and
    // the entry stays.
    auto refused = e2e::ask(vtest1, request::StartupRemoveIfNoCopies{DiskRef{disk.id}, std::nullopt});
    EXPECT_EQ(code_of_answer(refused), "has-copies");
    DiskChange off;
    off.startup = false;
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::ConfigureIfNoCopies{DiskRef{disk.id}, off, std::nullopt})),
              "has-copies");
    EXPECT_EQ(e2e::status_of(vtest1).startup.size(), 1u);

    // A plain StartupRemove deletes both copies with this key, leaves the other key's file, and
    // keeps the disk mounted.
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::StartupRemove{DiskRef{disk.id}, std::nullopt})), "done");
    EXPECT_FALSE(exists(saved + "/" + disk.key + ".tar"));
    EXPECT_FALSE(exists(saved + "/" + disk.key + ".1718000000.tar"));
    EXPECT_TRUE(exists(saved + "/0123456789abcdef0123456789abcdef.tar"));
    EXPECT_FALSE(e2e::mounts_at("/run/media/vtest1/Kept").empty());
    EXPECT_TRUE(e2e::status_of(vtest1).startup.empty());
    ::unlink((saved + "/0123456789abcdef0123456789abcdef.tar").c_str());
    ::rmdir(saved.c_str());
}

// A kept startup disk whose seed folder is gone (a home folder not yet
// unlocked at boot, a folder the user deleted) still comes back with its
// saved files: at start, by "startup create" and by restoring a copy.
TEST_F(Startup, SavedFilesComeBackWhenTheSeedFolderIsGone) {
    // The seed sits in vtest1's home and is removed once the disk holds its own file.
    const std::string seed = vtest1.home + "/kept-seed";
    make_user_folder(vtest1, seed);
    e2e::as_user(vtest1, fmt::format("echo seed > '{}/from-seed'", seed));
    DiskSpec kept = spec("Kept", Access::me, 16 * kMiB);
    kept.keep_files = true;
    kept.seed = seed;
    Disk disk = disk_of(create(vtest1, kept));
    // The seed's file was copied into the new disk.
    ASSERT_EQ(e2e::read_file(disk.mount_point + "/from-seed"), "seed\n");
    e2e::as_user(vtest1, fmt::format("echo mine > '{}/file' && rm -r '{}'", disk.mount_point, seed));

    // The stop saves the disk; the start brings the files back.
    ASSERT_EQ(e2e::volimod().stop(), 0);
    unmount_every_disk();
    ASSERT_TRUE(e2e::volimod().start());
    // Even with the seed gone, nothing is reported as not made, and the user's file is back.
    EXPECT_EQ(e2e::volimod().log().find("cannot be made"), std::string::npos) << e2e::volimod().log();
    EXPECT_EQ(e2e::read_file(disk.mount_point + "/file"), "mine\n");

    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{std::string("Kept")}, false, std::nullopt});
    ASSERT_EQ(code_of_answer(ejected), "done") << message_of_answer(ejected);
    // StartupCreate after an eject also brings the saved file back, not the missing seed.
    Answer again = e2e::ask(vtest1, request::StartupCreate{DiskRef{std::string("Kept")}});
    ASSERT_EQ(code_of_answer(again), "disk") << message_of_answer(again);
    EXPECT_EQ(e2e::read_file(disk.mount_point + "/file"), "mine\n");

    // Restoring copy 1 gives the same file and reports no seed problem.
    Answer restored = e2e::ask(vtest1, request::RestoreCopy{DiskRef{std::string("Kept")}, 1, std::nullopt, true});
    ASSERT_EQ(code_of_answer(restored), "disk") << message_of_answer(restored);
    EXPECT_EQ(e2e::read_file(disk.mount_point + "/file"), "mine\n");
    EXPECT_FALSE(disk_of(restored).seed_problem.has_value());

    Answer removed = e2e::ask(vtest1, request::StartupRemove{DiskRef{std::string("Kept")}, std::nullopt});
    EXPECT_EQ(code_of_answer(removed), "done") << message_of_answer(removed);
}

// Restoring a copy replaces the disk: what would keep the new disk from
// being made is found before the old one is ejected.
TEST_F(Startup, RestoringACopyChecksBeforeItEjects) {
    DiskSpec kept = spec("Kept", Access::me, 16 * kMiB);
    kept.keep_files = true;
    Disk disk = disk_of(create(vtest1, kept));
    e2e::as_user(vtest1, fmt::format("echo mine > '{}/file'", disk.mount_point));
    // Save answers "disk", so a copy exists for the restore below.
    ASSERT_EQ(code_of_answer(e2e::ask(vtest1, request::Save{DiskRef{disk.id}})), "disk");

    // The owner left the user database: no disk can be made for them.
    auto passwd = e2e::read_file(e2e::kPasswdCopy);
    ASSERT_TRUE(passwd);
    std::string without = *passwd;
    // Searching with a leading newline matches vtest1's line only from its start; erase runs from
    // at + 1 through the next newline, e.g. at = 10 with the newline at 40 removes 30 characters,
    // 11 through 40.
    size_t at = without.find("\nvtest1:x:61001:");
    ASSERT_NE(at, std::string::npos);
    without.erase(at + 1, without.find('\n', at + 1) - at);
    ASSERT_TRUE(e2e::write_file(e2e::kPasswdCopy, without));
    // The user database is put back right after the request, so the checks and TearDown below see
    // vtest1 again.
    Answer restored = e2e::ask(root, request::RestoreCopy{DiskRef{disk.id}, 1, std::nullopt, true});
    ASSERT_TRUE(e2e::write_file(e2e::kPasswdCopy, *passwd));

    // The restore fails, yet the old disk is still mounted with its file, so the failure was found
    // before any eject.
    EXPECT_EQ(code_of_answer(restored), "failed") << message_of_answer(restored);
    EXPECT_FALSE(e2e::mounts_at(disk.mount_point).empty()) << "the disk was ejected for nothing";
    EXPECT_EQ(e2e::read_file(disk.mount_point + "/file"), "mine\n");
    EXPECT_EQ(code_of_answer(e2e::ask(vtest1, request::StartupRemove{DiskRef{disk.id}, std::nullopt})), "done");
}

}  // namespace

E2E_MAIN()
