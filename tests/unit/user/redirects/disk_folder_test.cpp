// The private folder below a disk's root, over a scratch folder standing in
// for the disk (its mount ID read as the daemon reads a disk's).
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sys.h"
#include "user/redirects/disk_folder.h"

namespace {

namespace fs = std::filesystem;

// A mkdtemp folder stands in for the disk root. id_ is the mount ID read from it, and tests pass
// it as the disk's ID.
class DiskFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/disk-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        auto fd = base::sys::open_at(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(fd);
        // The empty path with AT_EMPTY_PATH makes statx describe the open folder itself.
        // stx_mnt_id then holds whichever mount ID the kernel filled in.
        auto st = base::sys::statx(fd->get(), "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_MNT_ID_UNIQUE);
        ASSERT_TRUE(st);
        id_ = st->stx_mnt_id;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    mode_t mode_of(const std::string& rest) {
        struct stat st{};
        EXPECT_EQ(::lstat((root_ + "/" + rest).c_str(), &st), 0) << rest;
        // lstat does not follow a link. The mask 07777 keeps the permission, setuid, setgid and
        // sticky bits and drops the file type.
        return st.st_mode & 07777;
    }
    std::string root_;
    uint64_t id_ = 0;
};

TEST_F(DiskFolder, MadePrivateAndTakenAgain) {
    // The result is the full path of the new folder. The last folder is 0700, and its parent has
    // no group or other write bit.
    auto made = user::make_disk_folder(root_, id_, "code-cache/Code Cache");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, root_ + "/code-cache/Code Cache");
    EXPECT_EQ(mode_of("code-cache/Code Cache"), 0700u);
    EXPECT_EQ(mode_of("code-cache") & 022, 0u);
    // The user's own folder, left open by mistake, is closed again.
    ASSERT_EQ(::chmod((root_ + "/code-cache").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((root_ + "/code-cache/Code Cache").c_str(), 0755), 0);
    ASSERT_TRUE(user::make_disk_folder(root_, id_, "code-cache/Code Cache"));
    EXPECT_EQ(mode_of("code-cache"), 01755u);
    EXPECT_EQ(mode_of("code-cache/Code Cache"), 0700u);
}

TEST_F(DiskFolder, NamesThatLeaveTheRootAreRefused) {
    // Refused names: empty, "..", a ".." or "." component, an absolute path, an empty component
    // and a trailing slash. Each is named in the message as given.
    for (const char* name : {"", "..", "a/../b", "./a", "/abs", "a//b", "a/"}) {
        auto made = user::make_disk_folder(root_, id_, name);
        ASSERT_FALSE(made) << name;
        EXPECT_EQ(made.error().message, std::string(name) + " is no folder below the disk's root");
    }
}

TEST_F(DiskFolder, LinksAndOtherPeoplesFoldersAreRefused) {
    // A link at a middle component is not followed. The message names the link's own path.
    ASSERT_EQ(::symlink("/etc", (root_ + "/npm-cache").c_str()), 0);
    auto made = user::make_disk_folder(root_, id_, "npm-cache/x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message,
              root_ + "/npm-cache is not a folder of yours: another user may have put it there");
    // chown to another owner needs root, so that case runs only as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir((root_ + "/theirs").c_str(), 0777), 0);
        ASSERT_EQ(::chown((root_ + "/theirs").c_str(), 61999, 61999), 0);
        made = user::make_disk_folder(root_, id_, "theirs");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, root_ + "/theirs is not a folder of yours: another user may have put it there");
    }
    // A FIFO is not a folder, and it is refused with the same message.
    ASSERT_EQ(::mknod((root_ + "/fifo").c_str(), S_IFIFO | 0600, 0), 0);
    made = user::make_disk_folder(root_, id_, "fifo");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, root_ + "/fifo is not a folder of yours: another user may have put it there");
}

TEST_F(DiskFolder, AnotherMountIsNotTheDisk) {
    // A different mount ID at the root is reported as the disk having been ejected. A root that
    // does not exist reports the OS error instead.
    auto made = user::make_disk_folder(root_, id_ + 1, "x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, root_ + " is not the disk now: it was ejected");
    made = user::make_disk_folder(root_ + "/missing", id_, "x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, root_ + "/missing: No such file or directory (os error 2)");
}

}  // namespace
