/*
 * Tests the daemon's seed handling: reading and writing the copy mode's JSON answer, turning it
 * into a message, checking a seed folder's path for a given user, and copying a seed tree onto a
 * freshly mounted tmpfs disk. The check and the copy run this very test program as a child, so a
 * static initializer answers those child modes before any test starts. Tests under SeedTest need
 * root, because they mount tmpfs disks and change owners. Each of them builds a scratch area that
 * holds a seed folder, and make_disk must be called before on_disk is used. Expected messages are
 * compared word for word, so any change to the daemon's wording shows up here.
 */
#include "daemon/disks/seed.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "base/sys.h"
#include "tests/unit/daemon/disks/holders_scratch.h"

namespace volimod {
namespace {

// The runs start "/proc/self/exe", which here is this test program: it
// answers the seed modes as the daemon's program does, before the tests
// start. "--seed-test-hang" stands for a run that never ends.
[[maybe_unused]] const bool seed_modes_answered = [] {
    // The initializer has no argc or argv to use, so it reads the command line from /proc. If that
    // read fails, the program just goes on to run the tests.
    auto line = base::sys::read_file("/proc/self/cmdline");
    if (!line) return false;
    std::vector<std::string> words;
    // Splits on NUL bytes. The kernel ends every argument with a NUL, the last one included, so
    // `at` lands exactly on size() after the final word and no empty word is added. For example,
    // "prog\0--x\0" gives {"prog", "--x"}.
    for (size_t at = 0; at < line->size();) {
        size_t end = line->find('\0', at);
        if (end == std::string::npos) end = line->size();
        words.push_back(line->substr(at, end - at));
        at = end + 1;
    }
    // The hang mode waits for signals forever, so only a kill from the caller's time limit can end
    // it.
    if (words.size() >= 2 && words[1] == "--seed-test-hang")
        for (;;) ::pause();
    // argv points into the strings held in words, which outlive both calls below. It ends with a
    // null pointer, as a real argv does.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // A child run in a seed mode ends here with that mode's result and never reaches the tests.
    // _exit skips the destructors and exit handlers of the program, which is still being set up.
    if (is_seed_mode(static_cast<int>(words.size()), argv.data()))
        ::_exit(run_seed_mode(static_cast<int>(words.size()), argv.data()));
    // Any other command line is an ordinary test run.
    return false;
}();

// Accepted forms: error null or absent, keys in any order, whitespace around the object, unknown
// keys, and the largest uint64. Refused forms: a missing count, a negative, fractional or quoted
// number, a non-string error, trailing text or a second object, empty text, null and an array.
TEST(ParseSeeded, ReadsTheCopyModesAnswer) {
    struct Case {
        const char* text;
        std::optional<Seeded> seeded;
    };
    const Case cases[] = {
        {R"({"copied":1,"failed":2,"error":null})", Seeded{1, 2, std::nullopt}},
        {R"({"copied":1,"failed":2})", Seeded{1, 2, std::nullopt}},
        {" {\"failed\":0,\"copied\":7,\"error\":\"the disk is full\",\"more\":[1]} \n",
         Seeded{7, 0, "the disk is full"}},
        {R"({"copied":18446744073709551615,"failed":0})", Seeded{UINT64_MAX, 0, std::nullopt}},
        {R"({"copied":1})", std::nullopt},
        {R"({"failed":1})", std::nullopt},
        {R"({"copied":-1,"failed":0})", std::nullopt},
        {R"({"copied":1.5,"failed":0})", std::nullopt},
        {R"({"copied":"1","failed":0})", std::nullopt},
        {R"({"copied":1,"failed":0,"error":5})", std::nullopt},
        {R"({"copied":1,"failed":0} x)", std::nullopt},
        {R"({"copied":1,"failed":0}{})", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"[1,2]", std::nullopt},
    };
    // The text is printed on failure, so the failing row can be found.
    for (const Case& c : cases) EXPECT_EQ(parse_seeded(c.text), c.seeded) << c.text;
}

// seeded_json writes all three keys every time, with null for no error and JSON escapes for quotes
// and newlines. Its output parses back to the same value.
TEST(SeededJson, IsOneLineWithEveryKey) {
    EXPECT_EQ(seeded_json({3, 0, std::nullopt}), R"({"copied":3,"failed":0,"error":null})");
    EXPECT_EQ(seeded_json({0, 2, "a \"b\"\n"}), R"({"copied":0,"failed":2,"error":"a \"b\"\n"})");
    Seeded round{5, 6, "x"};
    EXPECT_EQ(parse_seeded(seeded_json(round)), round);
}

// No failures and no error means no problem. Failures alone report their count. An error reports
// the copied count and the error text, and the third case shows that the failed count is then left
// out.
TEST(SeedProblem, TellsWhatWasNotCopied) {
    EXPECT_EQ(seed_problem("/s", {4, 0, std::nullopt}), std::nullopt);
    EXPECT_EQ(seed_problem("/s", {4, 3, std::nullopt}),
              "3 items of /s could not be copied onto it: they cannot be read, or are no files");
    EXPECT_EQ(seed_problem("/s", {4, 3, "the disk is full"}),
              "/s was copied onto it only in part (4 items): the disk is full");
}

// The uid and gid 61001 recur below as the owner of disks and seed items, so they must stay equal
// to this user's.
const RunUser user{"volimo-test-nobody", 61001, 61001};
const RunUser root{"root", 0, 0};

// Flattens check_seed's result into one string so table rows can compare it: the SeedInvalid
// reason, "(usable)" for no problem, or a marker for any other kind of problem.
std::string reason(const std::optional<protocol::Problem>& problem) {
    if (!problem) return "(usable)";
    if (auto* invalid = std::get_if<protocol::problem::SeedInvalid>(&*problem)) return invalid->reason;
    return "(another problem)";
}

// O_EXCL makes the call fail if the path already exists, so a test never writes over an earlier
// file. fchmod then sets the exact mode, because the mode passed to open is reduced by the umask.
bool write_file(const std::string& path, std::string_view data, mode_t mode = 0644) {
    auto file = base::sys::open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    return file && base::sys::write_all(file->get(), data) && ::fchmod(file->get(), mode) == 0;
}

// Relative paths, the empty path and any path with a ".." part are refused.
TEST(CheckSeed, RefusesAPathThatIsNotFullWithoutRunningAnything) {
    // No child could tell these apart: the daemon answers them itself.
    for (const char* folder : {"seed", "", "./seed", "/a/../b", "/a/..", "../a"})
        EXPECT_EQ(reason(check_seed(user, folder)), "it needs a full path") << folder;
}

// Root-only fixture. Each test gets a scratch area with an empty seed folder owned by root with
// mode 0755, so the test user can read it, while items inside follow their own owners and modes.
class SeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the test before any mount or chown is tried.
        VOLIMO_NEEDS_ROOT();
        scratch_ = std::make_unique<testing::Scratch>();
        ASSERT_TRUE(scratch_->ok());
        seed_ = *scratch_ / "seed";
        ASSERT_EQ(::mkdir(seed_.c_str(), 0755), 0);
    }

    // A disk of the test user's, as the daemon makes them.
    base::Fd make_disk(const char* size = "16m") {
        // The tmpfs root belongs to the test user with mode 700, so only that user's copy can
        // write into it. The size sets how much the disk holds, which the disk-full test relies
        // on.
        std::string options = std::string("uid=61001,gid=61001,mode=700,size=") + size;
        EXPECT_TRUE(scratch_->mount_tmpfs("disk", options.c_str()));
        disk_ = *scratch_ / "disk";
        auto root = base::sys::open_at(AT_FDCWD, disk_.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_TRUE(root.has_value());
        // If the open fails, the test is already marked failed and gets an empty Fd instead of a
        // throw.
        return root ? std::move(*root) : base::Fd();
    }

    std::string in_seed(const std::string& name) const { return seed_ + "/" + name; }
    // disk_ is set only by make_disk, so on_disk needs that call first.
    std::string on_disk(const std::string& name) const { return disk_ + "/" + name; }

    std::unique_ptr<testing::Scratch> scratch_;
    std::string seed_;
    std::string disk_;
};

TEST_F(SeedTest, CheckTellsWhyAFolderCannotBeUsed) {
    // The link points at the real seed, so a path through it names a usable folder. It must still
    // be refused, and so must a path that goes on past it.
    ASSERT_EQ(::symlink(seed_.c_str(), (*scratch_ / "link").c_str()), 0);
    ASSERT_EQ(::mkdir(in_seed("sub").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(*scratch_ / "file", "x"));
    // Owned by root with mode 0700, so the test user cannot open it.
    ASSERT_EQ(::mkdir((*scratch_ / "locked").c_str(), 0700), 0);
    struct Case {
        std::string folder;
        const char* reason;
    };
    const Case cases[] = {
        {seed_, "(usable)"},
        {seed_ + "/sub/", "(usable)"},
        {*scratch_ / "link", "it must be a folder, with no links on the way"},
        {*scratch_ / "link/sub", "it must be a folder, with no links on the way"},
        {*scratch_ / "file", "it must be a folder, with no links on the way"},
        {*scratch_ / "locked", "its owner cannot open it"},
        {*scratch_ / "missing", "there is no such folder"},
        {*scratch_ / "missing/sub", "there is no such folder"},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(check_seed(user, c.folder)), c.reason) << c.folder;
    // Root is refused even for a seed that is otherwise usable.
    EXPECT_EQ(reason(check_seed(root, seed_)), "it is not looked at as root");
}

TEST_F(SeedTest, ARunThatDoesNotEndInTimeIsKilled) {
    // The child runs this program with the hang flag, so the initializer above pauses it and only
    // the one-second limit ends it. The run then yields an error instead of output.
    auto output = run_own_program(user, "--seed-test-hang", "/", -1, 1);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message, "it took longer than 1 seconds");
}

TEST_F(SeedTest, TheCopyBelongsToTheUserAndKeepsModesTimesAndLinks) {
    // The copy must keep regular files, folders and symlinks with their modes. Every item must end
    // up owned by the user on the disk, and the copy must reach a folder that only the user may
    // enter.
    ASSERT_TRUE(write_file(in_seed("notes"), "hello", 0640));
    ASSERT_TRUE(write_file(in_seed("tool"), std::string(100000, 't'), 0755));
    ASSERT_EQ(::mkdir(in_seed("deep").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(in_seed("deep/er").c_str(), 0700), 0);
    ASSERT_EQ(::chown(in_seed("deep/er").c_str(), 61001, 61001), 0);  // only its owner may enter
    ASSERT_TRUE(write_file(in_seed("deep/er/inside"), "in", 0600));
    ASSERT_EQ(::chown(in_seed("deep/er/inside").c_str(), 61001, 61001), 0);
    ASSERT_EQ(::symlink("../notes", in_seed("deep/link").c_str()), 0);
    for (const char* name : {"notes", "tool", "deep", "deep/link"})
        ASSERT_EQ(::lchown(in_seed(name).c_str(), 61001, 61001), 0);  // the seed is the user's
    // Access and modification times with nanoseconds are set on a file and on a folder. Writing
    // entries into a folder updates its modification time, so the folder's times can survive only
    // if they are applied after its contents.
    timespec past[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, in_seed("notes").c_str(), past, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, in_seed("deep").c_str(), past, 0), 0);
    base::Fd disk = make_disk();

    // nullopt means no item failed and no error stopped the copy.
    EXPECT_EQ(copy_seed(user, seed_, disk.get()), std::nullopt);

    struct Expected {
        const char* name;
        mode_t mode;
    };
    for (const Expected& e : {Expected{"notes", S_IFREG | 0640}, Expected{"tool", S_IFREG | 0755},
                              Expected{"deep", S_IFDIR | 0755}, Expected{"deep/er", S_IFDIR | 0700},
                              Expected{"deep/er/inside", S_IFREG | 0600}, Expected{"deep/link", S_IFLNK | 0777}}) {
        struct stat st;
        // lstat checks the link itself rather than its target. On Linux a symlink's mode always
        // reads 0777.
        ASSERT_EQ(::lstat(on_disk(e.name).c_str(), &st), 0) << e.name;
        EXPECT_EQ(st.st_mode, e.mode) << e.name;
        EXPECT_EQ(st.st_uid, 61001u) << e.name;
        EXPECT_EQ(st.st_gid, 61001u) << e.name;
    }
    struct stat notes, deep;
    ASSERT_EQ(::stat(on_disk("notes").c_str(), &notes), 0);
    ASSERT_EQ(::stat(on_disk("deep").c_str(), &deep), 0);
    EXPECT_EQ(notes.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(notes.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(notes.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(deep.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(base::sys::read_file(on_disk("tool").c_str()).value_or(""), std::string(100000, 't'));
    // Reading through the copied link reaches the copied notes, so the relative target was kept as
    // it was written.
    EXPECT_EQ(base::sys::read_file(on_disk("deep/link").c_str()).value_or(""), "hello");
}

TEST_F(SeedTest, FifosSocketsAndDevicesAreNotCopied) {
    // Three items that are neither regular files, folders nor links each count as one failure,
    // while the ordinary file beside them is still copied.
    ASSERT_EQ(::mkfifo(in_seed("fifo").c_str(), 0644), 0);
    // As root, mknod with S_IFSOCK makes a socket node without binding anything.
    ASSERT_EQ(::mknod(in_seed("socket").c_str(), S_IFSOCK | 0644, 0), 0);
    ASSERT_EQ(::mknod(in_seed("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_TRUE(write_file(in_seed("file"), "kept"));
    base::Fd disk = make_disk();
    EXPECT_EQ(copy_seed(user, seed_, disk.get()),
              "3 items of " + seed_ + " could not be copied onto it: they cannot be read, or are no files");
    EXPECT_EQ(base::sys::read_file(on_disk("file").c_str()).value_or(""), "kept");
}

TEST_F(SeedTest, AMountInsideTheSeedIsNotEntered) {
    ASSERT_EQ(::mkdir(in_seed("inner").c_str(), 0755), 0);
    // A separate tmpfs is mounted over a seed folder. The copy neither enters it nor creates it on
    // the disk, and counts it as one failed item.
    ASSERT_EQ(::mount("volimo-test", in_seed("inner").c_str(), "tmpfs", 0, "mode=755"), 0);
    ASSERT_TRUE(write_file(in_seed("inner/elsewhere"), "x"));
    ASSERT_TRUE(write_file(in_seed("file"), "kept"));
    base::Fd disk = make_disk();
    EXPECT_EQ(copy_seed(user, seed_, disk.get()),
              "1 items of " + seed_ + " could not be copied onto it: they cannot be read, or are no files");
    struct stat st;
    EXPECT_NE(::lstat(on_disk("inner").c_str(), &st), 0);
    EXPECT_EQ(::lstat(on_disk("file").c_str(), &st), 0);
    ::umount2(in_seed("inner").c_str(), MNT_DETACH);
}

TEST_F(SeedTest, UnreadableFilesAndFoldersArePassedOver) {
    // secret and closed belong to root with owner-only modes, so the user's copy can open neither.
    // The closed folder counts as one item, since its contents are never listed.
    ASSERT_TRUE(write_file(in_seed("secret"), "x", 0600));
    ASSERT_EQ(::mkdir(in_seed("closed").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(in_seed("open"), "y"));
    base::Fd disk = make_disk();
    EXPECT_EQ(copy_seed(user, seed_, disk.get()),
              "2 items of " + seed_ + " could not be copied onto it: they cannot be read, or are no files");
}

// A seed folder named as a folder on the disk is merged into it; a file
// whose name is taken stays as it is; a link whose name is taken stops.
TEST_F(SeedTest, MergesIntoWhatIsOnTheDisk) {
    // The first copy merges shared and leaves taken as it was, so taken is the one failure.
    ASSERT_EQ(::mkdir(in_seed("shared").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(in_seed("shared/new"), "new"));
    ASSERT_TRUE(write_file(in_seed("taken"), "from the seed"));
    base::Fd disk = make_disk();
    ASSERT_EQ(::mkdir(on_disk("shared").c_str(), 0755), 0);
    ASSERT_EQ(::chown(on_disk("shared").c_str(), 61001, 61001), 0);
    ASSERT_TRUE(write_file(on_disk("shared/old"), "old"));
    ASSERT_TRUE(write_file(on_disk("taken"), "on the disk"));
    EXPECT_EQ(copy_seed(user, seed_, disk.get()),
              "1 items of " + seed_ + " could not be copied onto it: they cannot be read, or are no files");
    EXPECT_EQ(base::sys::read_file(on_disk("shared/new").c_str()).value_or(""), "new");
    EXPECT_EQ(base::sys::read_file(on_disk("shared/old").c_str()).value_or(""), "old");
    EXPECT_EQ(base::sys::read_file(on_disk("taken").c_str()).value_or(""), "on the disk");

    // The second copy onto the same disk finds a file already holding the link's name. This ends
    // the copy with EEXIST, so only the start and end of the message are checked.
    ASSERT_EQ(::symlink("anywhere", in_seed("link").c_str()), 0);
    ASSERT_TRUE(write_file(on_disk("link"), "taken"));
    auto problem = copy_seed(user, seed_, disk.get());
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->starts_with(seed_ + " was copied onto it only in part (")) << *problem;
    EXPECT_TRUE(problem->ends_with(" items): File exists (os error 17)")) << *problem;
}

TEST_F(SeedTest, ASeedLargerThanTheDiskFillsItAndStops) {
    // 3 << 20 is 3 MiB, three times the size of the 1 MiB disk.
    ASSERT_TRUE(write_file(in_seed("big"), std::string(3 << 20, 'b')));
    ASSERT_TRUE(write_file(in_seed("small"), "s"));
    base::Fd disk = make_disk("1m");
    auto problem = copy_seed(user, seed_, disk.get());
    ASSERT_TRUE(problem.has_value());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*problem, match,
                                 std::regex(seed_ + R"( was copied onto it only in part \((\d+) items\): the disk is full)")))
        << *problem;
    struct stat st;
    // big is not left on the disk after the copy stops.
    EXPECT_NE(::lstat(on_disk("big").c_str(), &st), 0) << "the half-written file stays";
    bool small_copied = ::lstat(on_disk("small").c_str(), &st) == 0;
    // The copy order is not fixed. The count is 1 only if small was copied before the disk filled.
    EXPECT_EQ(match[1].str(), small_copied ? "1" : "0");
}

TEST_F(SeedTest, TheCopyDoesNotRunAsRoot) {
    ASSERT_TRUE(write_file(in_seed("file"), "x"));
    base::Fd disk = make_disk();
    // The run as root is refused before anything is copied.
    EXPECT_EQ(copy_seed(root, seed_, disk.get()),
              seed_ + " was copied onto it only in part (0 items): the copy does not run as root");
    // An empty seed path copies nothing and reports no problem.
    EXPECT_EQ(copy_seed(user, "", disk.get()), std::nullopt);
    struct stat st;
    // Neither run left the file on the disk.
    EXPECT_NE(::lstat(on_disk("file").c_str(), &st), 0);
}

TEST_F(SeedTest, ACopyOfAMissingSeedTellsWhy) {
    base::Fd disk = make_disk();
    // A missing seed reports the system's error text, with 0 items copied.
    EXPECT_EQ(copy_seed(user, *scratch_ / "missing", disk.get()),
              *scratch_ / "missing" + " was copied onto it only in part (0 items): No such file or directory (os error 2)");
}

}  // namespace
}  // namespace volimod
