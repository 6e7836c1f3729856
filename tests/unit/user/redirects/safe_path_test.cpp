// Whether a dangling link's target lies where only root and the user can
// make it, over a scratch tree with real modes and owners.
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "user/redirects/safe_path.h"

namespace {

namespace fs = std::filesystem;

class SafePath : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/safe-path-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        context_ = {::geteuid(), ::getegid(), {}};
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string folder(const std::string& rest, mode_t mode) {
        std::string path = root_ + "/" + rest;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        return path;
    }
    void link(const std::string& target, const std::string& rest) {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + rest).c_str()), 0);
    }
    bool safe(const std::string& path) { return user::is_safe_path(path, context_); }

    std::string root_;
    user::SafePathContext context_;
};

TEST_F(SafePath, OwnFoldersAndMissingEnds) {
    folder("own", 0755);
    folder("own/disk", 0700);
    EXPECT_TRUE(safe(root_ + "/own/disk/npm-cache"));         // missing below a safe folder
    EXPECT_TRUE(safe(root_ + "/own/disk"));                   // the end reached
    EXPECT_TRUE(safe(root_ + "/own/./disk/../disk/x/y/z"));    // "." skipped, ".." goes up
    EXPECT_FALSE(safe("relative/path"));
}

TEST_F(SafePath, FoldersOthersMayWrite) {
    folder("open", 0777);
    folder("open/mine", 0700);
    EXPECT_FALSE(safe(root_ + "/open/missing"));  // anyone could make it
    EXPECT_FALSE(safe(root_ + "/open/mine/x"));   // anyone could swap it
    folder("sticky", 01777);
    folder("sticky/mine", 0700);
    EXPECT_TRUE(safe(root_ + "/sticky/mine/x"));
    EXPECT_FALSE(safe(root_ + "/sticky/missing"));
    // Group-writable is fine for the user's own group without an ACL only.
    folder("group", 0770);
    EXPECT_TRUE(safe(root_ + "/group/x"));
    context_.group = context_.group + 1;
    EXPECT_FALSE(safe(root_ + "/group/x"));
}

TEST_F(SafePath, FoldersOfOthers) {
    std::string theirs = folder("theirs", 0755);
    if (::geteuid() == 0) ASSERT_EQ(::chown(theirs.c_str(), 61999, 61999), 0);
    else context_.user = ::geteuid() + 1;  // then the tree is someone else's
    EXPECT_FALSE(safe(theirs + "/x"));
    EXPECT_FALSE(safe(theirs));
}

TEST_F(SafePath, LinksAreFollowed) {
    folder("own", 0700);
    folder("open", 0777);
    link(root_ + "/own", "to-own");
    link("open", "to-open");        // relative to its folder
    link("../to-open", "own/back");  // a chain, through ".."
    EXPECT_TRUE(safe(root_ + "/to-own/x"));
    EXPECT_FALSE(safe(root_ + "/to-open/x"));
    EXPECT_FALSE(safe(root_ + "/own/back/x"));
    link("loop-b", "loop-a");
    link("loop-a", "loop-b");
    EXPECT_FALSE(safe(root_ + "/loop-a/x"));
}

TEST_F(SafePath, FuseMountPoints) {
    folder("own", 0700);
    folder("own/fuse", 0700);
    context_.fuse_mounts = {root_ + "/own/fuse"};
    EXPECT_FALSE(safe(root_ + "/own/fuse/x"));
    EXPECT_TRUE(safe(root_ + "/own/x"));

    const std::string mountinfo =
        "36 35 98:0 / /mnt1 rw - ext3 /dev/root rw\n"
        "37 35 0:40 / /home/ann/my\\040drive rw,nosuid - fuse.sshfs host: rw\n"
        "38 35 0:41 / /media/usb rw - fuseblk /dev/sdb1 rw\n"
        "39 35 0:42 / /run/user/1000/doc rw shared:5 - fuse portal rw\n"
        "40 35 0:43 / /run/fusectl rw - fusectl fusectl rw\n"
        "short line\n";
    auto points = user::fuse_mount_points(mountinfo);
    EXPECT_EQ(points, (std::set<std::string>{"/home/ann/my drive", "/media/usb", "/run/user/1000/doc"}));
}

}  // namespace
