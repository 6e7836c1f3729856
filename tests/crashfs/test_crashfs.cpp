// crashfs keeps what a real file system keeps through a power cut and no
// more: each rule shown by a small program of writes and syncs, then a cut.
// As root, in a private mount namespace with its own /run.
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace {

// An O_PATH descriptor run through execveat with AT_EMPTY_PATH, so crashfs starts even after the
// tmpfs hides its path; it is -1 until main opens it.
int crashfs_binary = -1;  // opened before /run is covered, wherever the build is
// Numbers each World's folder under /run/crashfs-test, so every World in a run gets fresh, empty
// folders.
int world_count = 0;

// True when /proc/self/mountinfo lists a fuse.crashfs mount at point. The fifth field of each line
// is the mount point, and the file system type follows the " - " separator.
bool mounted_at(const std::string& point) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, at;
        fields >> id >> parent >> dev >> root >> at;
        if (at == point && line.find(" - fuse.crashfs ") != std::string::npos) return true;
    }
    return false;
}

// Creates or truncates path, writes text and optionally fsyncs it; the descriptor closes on
// return. An ASSERT_ here returns only from this helper, not from the test.
void put(const std::string& path, const std::string& text, bool sync) {
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << path << ": " << errno;
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (sync) {
        ASSERT_EQ(::fsync(fd.get()), 0);
    }
}

// fsync on a folder descriptor is how the tests make that folder's names durable through crashfs.
void sync_folder(const std::string& path) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd) << path;
    ASSERT_EQ(::fsync(fd.get()), 0);
}

// Gives nullopt when the file cannot be opened, which the tests read as the name being absent; an
// empty file gives an empty string instead.
std::optional<std::string> text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One world: a backing folder with what is durable at the start, crashfs
// over it at `mnt`, and the folder `out` that a cut fills.
struct World {
    // backing is filled before start and is what crashfs scans as durable; mnt is the FUSE mount
    // the test writes through; out receives the cut tree.
    std::string base, backing, mnt, out;
    pid_t pid = -1;

    // Each number is new within a fresh tmpfs, so these folders do not yet exist, and mkdir's
    // result is not checked.
    World() {
        base = "/run/crashfs-test/" + std::to_string(++world_count);
        backing = base + "/backing";
        mnt = base + "/mnt";
        out = base + "/out";
        for (const auto& p : {base, backing, mnt, out}) ::mkdir(p.c_str(), 0755);
    }

    // Runs crashfs with the backing folder, mount point, output folder, cut mode and seed, and its
    // standard output on a pipe. It then polls for the mount every 10 ms, up to 1000 times (about
    // ten seconds).
    void start(const std::string& cut, int seed = 1) {
        std::string seed_text = std::to_string(seed);
        const char* argv[] = {"crashfs", backing.c_str(), mnt.c_str(), out.c_str(), cut.c_str(), seed_text.c_str(),
                              nullptr};
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        pid = ::fork();
        // In the child the pipe's write end becomes standard output; O_CLOEXEC closes both
        // original ends at exec, while dup2's copy stays open. 127 marks a failed exec.
        if (pid == 0) {
            ::dup2(ends[1], STDOUT_FILENO);
            ::syscall(SYS_execveat, crashfs_binary, "", argv, environ, AT_EMPTY_PATH);
            ::_exit(127);
        }
        // The parent keeps only the read end; closing its write end lets a read on said see end of
        // file once crashfs is gone.
        said.reset(ends[0]);
        ::close(ends[1]);
        for (int i = 0; i < 1000 && !mounted_at(mnt); ++i) ::usleep(10000);
        ASSERT_TRUE(mounted_at(mnt)) << "crashfs did not mount";
    }

    // The power goes: crashfs writes what survives and answers no more; it
    // is killed and its folder unmounted, as a reboot would.
    void cut() {
        // SIGUSR1 asks crashfs to cut. The test waits for its report on said before killing it, so
        // the out tree is complete when it is checked.
        ASSERT_EQ(::kill(pid, SIGUSR1), 0);
        char line[128] = {};
        ASSERT_GT(::read(said.get(), line, sizeof line - 1), 0);
        // rfind from position 0 can only match at the start, so this checks that the line begins
        // with "cut ".
        EXPECT_EQ(std::string(line).rfind("cut ", 0), 0u) << line;
        stop(SIGKILL);
    }

    // Reaps the process before unmounting; MNT_DETACH lets the unmount go through even if the
    // mount is still busy, and pid -1 keeps the destructor from stopping it twice.
    void stop(int sig) {
        ::kill(pid, sig);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        ::umount2(mnt.c_str(), MNT_DETACH);
    }

    ~World() {
        if (pid > 0) stop(SIGTERM);
    }

    base::Fd said;  // crashfs's standard output
};

// Both files are durable at start with "old". After a "none" cut, only the fsynced rewrite keeps
// its new data.
TEST(Crashfs, FileDataIsDurableOnlyOnceSynced) {
    World w;
    put(w.backing + "/unsynced", "old", false);
    put(w.backing + "/synced", "old", false);
    w.start("none");
    put(w.mnt + "/unsynced", "new data", false);
    put(w.mnt + "/synced", "new data", true);
    w.cut();
    EXPECT_EQ(text_of(w.out + "/unsynced"), "old");
    EXPECT_EQ(text_of(w.out + "/synced"), "new data");
}

TEST(Crashfs, NewNameIsDurableOnlyOnceItsFolderIsSynced) {
    for (bool folder_synced : {false, true}) {
        for (const char* cut : {"none", "all"}) {
            World w;
            w.start(cut);
            put(w.mnt + "/made", "data", true);
            if (folder_synced) sync_folder(w.mnt);
            w.cut();
            // A name made after start survives only if its folder was synced, or under the "all"
            // cut, which keeps every pending operation.
            bool kept = folder_synced || std::string(cut) == "all";
            EXPECT_EQ(text_of(w.out + "/made"), kept ? std::optional<std::string>("data") : std::nullopt)
                << "folder synced " << folder_synced << ", cut " << cut;
        }
    }
}

TEST(Crashfs, RenameOverAFileHoldsOnceFileAndFolderAreSynced) {
    struct Case {
        bool file_synced, folder_synced;
        const char* cut;
        std::set<std::string> allowed;  // what "state" may read afterwards
    };
    // Each case lists what "state" may read. The rename survives only with the folder synced or an
    // "all" cut, and the renamed file then has its new data only if that data was fsynced.
    const Case cases[] = {
        {true, true, "none", {"new"}},
        {true, false, "none", {"old"}},
        {true, false, "all", {"new"}},
        // Renamed but never synced: the new name may hold data that never
        // reached the storage; only the rule-keeping program is safe.
        {false, true, "none", {""}},
    };
    for (const Case& c : cases) {
        World w;
        put(w.backing + "/state", "old", false);
        w.start(c.cut);
        put(w.mnt + "/state.new", "new", c.file_synced);
        ASSERT_EQ(::rename((w.mnt + "/state.new").c_str(), (w.mnt + "/state").c_str()), 0);
        if (c.folder_synced) sync_folder(w.mnt);
        w.cut();
        auto now = text_of(w.out + "/state");
        ASSERT_TRUE(now) << "the name is gone";
        EXPECT_TRUE(c.allowed.contains(*now)) << "file synced " << c.file_synced << ", folder synced "
                                              << c.folder_synced << ", cut " << c.cut << ": " << *now;
        // The rename is a single logged operation, so a cut never leaves the temporary name beside
        // the new one.
        EXPECT_FALSE(text_of(w.out + "/state.new")) << "the temporary name survived a durable rename";
    }
}

// Syncing sub makes f's name durable but not sub's own name in the root. With the root unsynced, a
// "none" cut loses sub and f with it; with it synced, sub returns with the 0700 it was made with.
TEST(Crashfs, NewFolderIsDurableOnlyOnceItsParentIsSynced) {
    for (bool parent_synced : {false, true}) {
        World w;
        w.start("none");
        ASSERT_EQ(::mkdir((w.mnt + "/sub").c_str(), 0700), 0);
        put(w.mnt + "/sub/f", "inside", true);
        sync_folder(w.mnt + "/sub");
        if (parent_synced) sync_folder(w.mnt);
        w.cut();
        EXPECT_EQ(text_of(w.out + "/sub/f"), parent_synced ? std::optional<std::string>("inside") : std::nullopt);
        if (parent_synced) {
            struct stat st {};
            ASSERT_EQ(::stat((w.out + "/sub").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
}

TEST(Crashfs, RandomCutsKeepBlocksAndRenamesInAnyMixButOnlyWhatWasWritten) {
    // Three blocks of "a" durable, rewritten with five of "b" unsynced; then
    // a file renamed and another removed, nothing synced.
    const std::string old_data(3 * 4096, 'a'), new_data(5 * 4096, 'b');
    std::set<std::string> data_seen;
    std::set<std::pair<bool, bool>> names_seen;
    // 24 seeds, each a separate World. The set checks after the loop need every mix to turn up
    // within these seeds.
    for (int seed = 1; seed <= 24; ++seed) {
        World w;
        put(w.backing + "/blocks", old_data, false);
        put(w.backing + "/moved", "m", false);
        put(w.backing + "/removed", "r", false);
        w.start("random", seed);
        put(w.mnt + "/blocks", new_data, false);
        ASSERT_EQ(::rename((w.mnt + "/moved").c_str(), (w.mnt + "/moved-to").c_str()), 0);
        ASSERT_EQ(::unlink((w.mnt + "/removed").c_str()), 0);
        w.cut();
        auto data = text_of(w.out + "/blocks");
        ASSERT_TRUE(data);
        // A mixed file always has the length of one version or the other, never a length in
        // between.
        ASSERT_TRUE(data->size() == old_data.size() || data->size() == new_data.size()) << data->size();
        // Zeros come from durable blocks drawn past the old three-block end inside a five-block
        // result.
        for (char ch : *data) ASSERT_TRUE(ch == 'a' || ch == 'b' || ch == '\0') << "seed " << seed;
        data_seen.insert(*data);
        bool renamed = text_of(w.out + "/moved-to").has_value(), removed = !text_of(w.out + "/removed");
        // Exactly one of the rename's two names must exist.
        EXPECT_NE(renamed, text_of(w.out + "/moved").has_value()) << "a rename kept half, seed " << seed;
        // In order: the removal, made after the rename, never outlives it.
        EXPECT_TRUE(renamed || !removed) << "seed " << seed;
        names_seen.insert({renamed, removed});
    }
    EXPECT_TRUE(data_seen.contains(old_data) && data_seen.contains(new_data));
    EXPECT_GT(data_seen.size(), 3u) << "no file came back with blocks of both";
    // Two pending operations allow three prefixes: none kept (false, false), the rename only
    // (true, false), or both (true, true).
    EXPECT_EQ(names_seen.size(), 3u) << "not every prefix of the pending changes was cut at";
}

// out already exists before the cut, so its owner and mode must be set from the backing root's
// durable metadata.
TEST(Crashfs, CutTreeKeepsItsRootsOwnerAndMode) {
    World w;
    ASSERT_EQ(::chown(w.backing.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(w.backing.c_str(), 0710), 0);
    w.start("none");
    w.cut();
    struct stat st {};
    ASSERT_EQ(::stat(w.out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0710u);
}

// After the unlink the file has no name but stays open in crashfs. The fsync makes "KEPT" durable,
// and the "none" cut loses the unlink, so the durable name returns with the synced data.
TEST(Crashfs, UnlinkedOpenFileComesBackWhenItsRemovalIsLost) {
    World w;
    put(w.backing + "/held", "kept", false);
    w.start("none");
    base::Fd fd(::open((w.mnt + "/held").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::unlink((w.mnt + "/held").c_str()), 0);
    ASSERT_EQ(::pwrite(fd.get(), "KEPT", 4, 0), 4);
    ASSERT_EQ(::fsync(fd.get()), 0);
    fd.reset();
    w.cut();
    EXPECT_EQ(text_of(w.out + "/held"), "KEPT");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "crashfs tests need root (FUSE mounts in a private namespace): skipped\n");
        // 77 is the exit code that common test runners read as a skipped test.
        return 77;
    }
    crashfs_binary = ::open(CRASHFS_PATH, O_PATH | O_CLOEXEC);
    // The binary is opened before the tmpfs covers /run. Making / recursively private keeps the
    // tmpfs and the FUSE mounts out of the parent namespace.
    if (crashfs_binary < 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("crashfs-test", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/crashfs-test", 0755) != 0) {
        std::fprintf(stderr, "no private namespace for the crashfs tests: %s\n", std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
