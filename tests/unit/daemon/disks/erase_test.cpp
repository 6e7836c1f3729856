#include "daemon/disks/erase.h"

#include <dirent.h>
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <vector>

#include "base/sys.h"
#include "tests/unit/daemon/disks/holders_scratch.h"

namespace volimod {
namespace {

using testing::Scratch;

// Names in a folder, "." and ".." left out, sorted.
std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {"(cannot be listed)"};
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool make_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = ::write(fd, "data", 4) == 4;
    ::close(fd);
    return written;
}

// A chain of `depth` folders below `top`, each holding a file and a link.
bool make_chain(std::string folder, int depth, const char* name = "d") {
    for (int level = 0; level < depth; ++level) {
        folder = folder + "/" + name;
        if (::mkdir(folder.c_str(), 0755) < 0 || !make_file(folder + "/f") ||
            ::symlink("f", (folder + "/l").c_str()) < 0)
            return false;
    }
    return true;
}

class EraseTest : public ::testing::Test {
protected:
    void SetUp() override {
        VOLIMO_NEEDS_ROOT();
        scratch_ = std::make_unique<Scratch>();
        ASSERT_TRUE(scratch_->ok());
        ASSERT_TRUE(scratch_->mount_tmpfs("disk", "mode=755"));
        disk_ = *scratch_ / "disk";
        auto root = base::sys::open_at(AT_FDCWD, disk_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(root.has_value());
        root_ = std::move(*root);
    }

    std::string path(const std::string& name) const { return disk_ + "/" + name; }

    // Runs delete_tree in a child whose descriptor table ends just past the
    // root handle and 64 more: a walk that opened a 65th folder would fail.
    // The exit status is 0 done, 3 mounted inside, 2 an error; anything else
    // (a sanitizer's report ends the child with 1) is none of these.
    int erase_in_bounded_child() {
        warm_up();
        pid_t child = ::fork();
        if (child == 0) {
            if (::dup2(root_.get(), 3) < 0) ::_exit(9);
            base::sys::close_range(4, ~0u, 0);
            rlimit files{4 + kMostOpenFolders, 4 + kMostOpenFolders};
            if (::setrlimit(RLIMIT_NOFILE, &files) < 0) ::_exit(9);
            auto erased = delete_tree(3);
            ::_exit(!erased ? 2 : *erased == Erased::done ? 0 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A sanitized build's runtime takes descriptors of its own the first
    // time it checks something on the walk's path (UBSan probes memory
    // through a pipe for a dynamic type it has not met yet), for which the
    // child's bound leaves no room. One unbounded walk deep enough to move
    // folders up goes first, outside the disk, and the child inherits what
    // the runtime learnt from it; the child's bound stays the same.
    void warm_up() {
        std::string top = *scratch_ / "warm-up";
        ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
        ASSERT_TRUE(make_chain(top, static_cast<int>(kMostOpenFolders) + 2));
        auto handle = base::sys::open_at(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(handle.has_value());
        auto erased = delete_tree(handle->get());
        ASSERT_TRUE(erased.has_value()) << erased.error().message;
        ASSERT_EQ(*erased, Erased::done);
    }

    std::unique_ptr<Scratch> scratch_;
    std::string disk_;
    base::Fd root_;
};

TEST_F(EraseTest, DeletesEveryKindOfEntryAndKeepsTheRoot) {
    ASSERT_TRUE(make_file(path("file")));
    ASSERT_EQ(::symlink("/etc/passwd", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod(path("socket").c_str(), S_IFSOCK | 0644, 0), 0);
    ASSERT_EQ(::mknod(path("device").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(::mkdir(path("empty").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("locked").c_str(), 0), 0);
    ASSERT_TRUE(make_file(path(".hidden")));
    ASSERT_EQ(::mkdir(path("wide").c_str(), 0755), 0);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(make_file(path("wide/" + std::to_string(i))));
    ASSERT_TRUE(make_chain(path("locked"), 3));

    auto erased = delete_tree(root_.get());
    ASSERT_TRUE(erased.has_value()) << erased.error().message;
    EXPECT_EQ(*erased, Erased::done);
    EXPECT_EQ(entries_of(disk_), std::vector<std::string>{});
    struct stat st;
    EXPECT_EQ(::stat(disk_.c_str(), &st), 0);
}

TEST_F(EraseTest, AcceptsAPathOnlyHandleOnTheRoot) {
    ASSERT_TRUE(make_chain(disk_, 5));
    auto handle = base::sys::open_at(AT_FDCWD, disk_.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_TRUE(handle.has_value());
    auto erased = delete_tree(handle->get());
    ASSERT_TRUE(erased.has_value()) << erased.error().message;
    EXPECT_EQ(entries_of(disk_), std::vector<std::string>{});
}

TEST_F(EraseTest, ADeepChainGoesWhollyWithAtMost64FoldersOpen) {
    ASSERT_TRUE(make_chain(disk_, 100));
    ASSERT_TRUE(make_chain(path("d/d"), 150, "e"));  // a second chain that forks off the first
    EXPECT_EQ(erase_in_bounded_child(), 0);
    EXPECT_EQ(entries_of(disk_), std::vector<std::string>{});
}

// Temporary names already taken on the disk are stepped over and kept.
TEST_F(EraseTest, StepsOverTemporaryNamesThatAreTaken) {
    ASSERT_TRUE(make_chain(disk_, 70));
    ASSERT_TRUE(make_file(path(".volimo-erasing-1")));
    ASSERT_EQ(::mkdir(path(".volimo-erasing-2").c_str(), 0755), 0);
    auto erased = delete_tree(root_.get());
    ASSERT_TRUE(erased.has_value()) << erased.error().message;
    EXPECT_EQ(entries_of(disk_), std::vector<std::string>{});
}

TEST_F(EraseTest, AMountInsideStaysAndIsReported) {
    ASSERT_TRUE(make_file(path("file")));
    ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("a/b").c_str(), 0755), 0);
    ASSERT_TRUE(make_file(path("a/sibling")));
    ASSERT_EQ(::mkdir((*scratch_ / "elsewhere").c_str(), 0755), 0);
    ASSERT_TRUE(make_file(*scratch_ / "elsewhere/kept"));
    ASSERT_EQ(::mount((*scratch_ / "elsewhere").c_str(), path("a/b").c_str(), nullptr, MS_BIND, nullptr), 0);

    auto erased = delete_tree(root_.get());
    ASSERT_TRUE(erased.has_value()) << erased.error().message;
    EXPECT_EQ(*erased, Erased::mounted_inside);
    EXPECT_EQ(entries_of(disk_), std::vector<std::string>{"a"});
    EXPECT_EQ(entries_of(path("a")), std::vector<std::string>{"b"});
    EXPECT_EQ(entries_of(path("a/b")), std::vector<std::string>{"kept"});
    ::umount2(path("a/b").c_str(), MNT_DETACH);
}

// A mount met below the depth where folders are moved up to the root: the
// walk still ends, and only the folders around the mount stay.
TEST_F(EraseTest, AMountDeepInsideAChainIsReported) {
    ASSERT_TRUE(make_chain(disk_, 90));
    std::string deep = disk_;
    for (int i = 0; i < 80; ++i) deep += "/d";
    ASSERT_TRUE(scratch_->mount_tmpfs("other", "mode=755"));
    ASSERT_EQ(::mount((*scratch_ / "other").c_str(), deep.c_str(), nullptr, MS_BIND, nullptr), 0);
    auto mount_point = base::sys::open_at(AT_FDCWD, deep.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_TRUE(mount_point.has_value());
    EXPECT_EQ(erase_in_bounded_child(), 3);
    // The mount moved up with the folders above it; its handle still finds it.
    ASSERT_EQ(::umount2(("/proc/self/fd/" + std::to_string(mount_point->get())).c_str(), MNT_DETACH), 0);
    mount_point->reset();
    auto again = delete_tree(root_.get());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, Erased::done);
    EXPECT_EQ(entries_of(disk_), std::vector<std::string>{});
}

TEST_F(EraseTest, AMountedFileIsReportedAsAMountInside) {
    ASSERT_TRUE(make_file(path("target")));
    ASSERT_TRUE(make_file(*scratch_ / "source"));
    ASSERT_EQ(::mount((*scratch_ / "source").c_str(), path("target").c_str(), nullptr, MS_BIND, nullptr), 0);
    auto erased = delete_tree(root_.get());
    ASSERT_TRUE(erased.has_value()) << erased.error().message;
    EXPECT_EQ(*erased, Erased::mounted_inside);
    EXPECT_EQ(entries_of(disk_), std::vector<std::string>{"target"});
    ::umount2(path("target").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace volimod
