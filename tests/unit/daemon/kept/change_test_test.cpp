#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "base/sys.h"
#include "daemon/kept/change_test.h"

namespace volimod {
namespace {

namespace fs = std::filesystem;

timespec coarse_now() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// The reference a save takes once the files were written. File times may run
// a little ahead of the coarse clock (the kernel hands out fine-grained
// times to files whose times were just read), so the reference is taken a
// few ticks later.
timespec fresh_reference() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return coarse_now();
}

class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/volimo-changes-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top = pattern;
        fs::create_directories(top + "/a/b/c");
        std::ofstream(top + "/a/b/c/deep") << "deep";
        std::ofstream(top + "/top") << "top";
        fs::create_symlink("top", top + "/link");
        auto opened = base::sys::open_at(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(opened);
        root = std::move(*opened);
    }
    void TearDown() override { fs::remove_all(top); }

    std::string top;
    base::Fd root;
};

TEST_F(Tree, UnchangedSinceTheReference) {
    timespec reference = fresh_reference();
    EXPECT_FALSE(changed_since(root.get(), reference));
}

TEST_F(Tree, AWriteDeepDownIsAChange) {
    timespec reference = fresh_reference();
    std::ofstream(top + "/a/b/c/deep", std::ios::app) << "more";
    EXPECT_TRUE(changed_since(root.get(), reference));
}

TEST_F(Tree, AFileTouchedWithAPastTimeIsAChange) {
    timespec reference = fresh_reference();
    struct timespec past[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (top + "/a/b/c/deep").c_str(), past, 0), 0);
    EXPECT_TRUE(changed_since(root.get(), reference));
}

// A time in the future that was there before the reference is no change:
// otherwise every save would write a copy and rotate good ones away.
TEST_F(Tree, AFutureTimeSetBeforeTheReferenceIsNoChange) {
    struct timespec future[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100
    ASSERT_EQ(::utimensat(AT_FDCWD, (top + "/a/b/c/deep").c_str(), future, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (top + "/a").c_str(), future, 0), 0);
    timespec reference = fresh_reference();
    EXPECT_FALSE(changed_since(root.get(), reference));
    std::ofstream(top + "/a/b/c/deep", std::ios::app) << "more";
    EXPECT_TRUE(changed_since(root.get(), reference));
}

// Files written just before the reference is taken, with fine-grained times
// (their times were looked at between writes), count as unchanged at once;
// a write right after it is a change.
TEST_F(Tree, TheReferenceAfterWritesPassesThemAndNoLaterWrite) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i) {
            std::ofstream(top + "/top", std::ios::app) << "x";
            struct stat st{};
            ASSERT_EQ(::stat((top + "/top").c_str(), &st), 0);
        }
        SaveReference reference = reference_after_writes();
        EXPECT_FALSE(changed_since(root.get(), reference.time));
        std::ofstream(top + "/a/b/c/deep", std::ios::app) << "more";
        EXPECT_TRUE(changed_since(root.get(), reference.time));
    }
}

TEST_F(Tree, ARemovedFileIsAChange) {
    timespec reference = fresh_reference();
    fs::remove(top + "/top");
    EXPECT_TRUE(changed_since(root.get(), reference));
}

// What is mounted inside a disk is not the disk's: writes below a folder
// mounted over, or to a file bound over one of the disk's, are no change.
TEST_F(Tree, MountPointsInsideArePassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string outside = top + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/file") << "outside";
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("volimo-test", (top + "/a").c_str(), "tmpfs", 0, "size=1m") != 0 ||
            ::mount((outside + "/file").c_str(), (top + "/top").c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        // The mounts themselves moved the mount points' times; the reference
        // is taken after, as a save made now would.
        timespec reference = fresh_reference();
        std::ofstream(top + "/a/new") << "inside the folder mounted over";
        std::ofstream(top + "/top", std::ios::app) << "through the bound file";
        // A handle opened before the unshare would still see the first
        // namespace's mounts, where nothing is mounted inside.
        auto here = base::sys::open_at(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY);
        if (!here) ::_exit(2);
        ::_exit(changed_since(here->get(), reference) ? 3 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(outside);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not mount, 3: a write inside a mount counted";
}

}  // namespace
}  // namespace volimod
