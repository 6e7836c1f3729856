/*
 * Tests writing a disk's files out as its kept copy and bringing them back into another folder,
 * with scratch folders for the disk, the restore target and the state's saved folder.
 * write_kept_copy takes the disk's folder, the key, an id and a save time and returns the About it
 * recorded; bring_back_copy unpacks a named copy into an open folder. The last test puts a tiny
 * file system under the state folder to check that a failed write leaves the previous copy
 * untouched.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/sys.h"
#include "daemon/kept/kept_copy.h"

namespace volimod {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEy = "00ff00ff00ff00ff00ff00ff00ff00ff";

class KeptCopy : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/volimo-kept-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top = pattern;
        saved = top + "/state/saved";
        fs::create_directories(top + "/disk/docs");
        fs::create_directories(top + "/back");
        std::ofstream(top + "/disk/docs/note") << "kept across restarts";
    }
    void TearDown() override { fs::remove_all(top); }

    // Opens a folder as a read-only handle; the path must exist, since the result is used without
    // a check.
    base::Fd open(const std::string& path) {
        return std::move(*base::sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY));
    }
    std::string text(const std::string& path) {
        std::stringstream out;
        out << std::ifstream(path).rdbuf();
        return out.str();
    }

    std::string top, saved;
};

TEST_F(KeptCopy, GoesOutAndComesBack) {
    base::Fd disk = open(top + "/disk");
    // The id and save time given here, 1234567890123 and 1234, come back in the About.
    auto about = write_kept_copy(disk.get(), kEy, 2, 1234567890123, 1234, saved);
    ASSERT_TRUE(about) << about.error().message;
    EXPECT_EQ(about->saved_at, 1234u);
    EXPECT_EQ(about->id, 1234567890123u);
    EXPECT_GT(about->disk_size, 0u);

    // The saved folder was made private, and holds only the last copy.
    EXPECT_EQ(fs::status(saved).permissions(), fs::perms::owner_all);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(saved), {}),
              std::vector<fs::path>{saved + "/" + kEy + ".tar"});

    base::Fd back = open(top + "/back");
    // The copy is named by the key plus .tar, the name the last copy has.
    auto restored = bring_back_copy(saved, std::string(kEy) + ".tar", back.get());
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(text(top + "/back/docs/note"), "kept across restarts");
}

TEST_F(KeptCopy, NeedsAKeyAndAReadableCopy) {
    base::Fd disk = open(top + "/disk");
    auto keyless = write_kept_copy(disk.get(), "", 2, 1, 1, saved);
    ASSERT_FALSE(keyless);
    // An empty key is refused with this message.
    EXPECT_EQ(keyless.error().message, "the disk has no key to save its files by");

    fs::create_directories(saved);
    std::ofstream(saved + "/" + kEy + ".tar") << "no archive";
    base::Fd back = open(top + "/back");
    auto restored = bring_back_copy(saved, std::string(kEy) + ".tar", back.get());
    ASSERT_FALSE(restored);
    // A file that is no archive fails the restore, and the message starts with this prefix.
    EXPECT_TRUE(restored.error().message.starts_with("its saved files could not all be brought back: "))
        << restored.error().message;
}

// The saved folder's file system fills up as the copy is written: the
// message says the copy could not be written (not which file of the disk was
// being read), the partial copy goes, and the last copy stays.
TEST_F(KeptCopy, AFullStateFileSystemLeavesNoPartialCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // The test process itself leaves the shared mount namespace and makes its mounts private, so
    // the 1 MiB tmpfs over state is seen only here.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    fs::create_directories(top + "/state");
    ASSERT_EQ(::mount("tmpfs", (top + "/state").c_str(), "tmpfs", 0, "size=1m"), 0);
    base::Fd disk = open(top + "/disk");
    // The first copy, of the single small note, fits in 1 MiB and becomes the last copy to keep.
    ASSERT_TRUE(write_kept_copy(disk.get(), kEy, 2, 1, 1, saved));
    std::string last = text(saved + "/" + kEy + ".tar");

    struct Case {
        const char* name;
        size_t size;  // one through the buffer, one handed to the kernel
    };
    // Eight files of 200000 bytes make 1600000 bytes and eight of 4 MiB make 32 MiB, both past the
    // 1 MiB tmpfs.
    for (Case c : {Case{"small", 200000}, Case{"large", 4 << 20}}) {
        SCOPED_TRACE(c.name);
        std::string data(c.size, 'x');
        for (size_t i = 0; i < c.size; i += 7) data[i] = static_cast<char>(i / 7);
        for (int i = 0; i < 8; ++i) std::ofstream(top + "/disk/" + c.name + std::to_string(i)) << data;
        auto written = write_kept_copy(disk.get(), kEy, 2, 2, 2, saved);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message,
                  fmt::format("its files could not be saved: {}/{}.tar.new cannot be written: No space left on device "
                              "(os error 28)",
                              saved, kEy));
        // Only the earlier last copy is left, with its bytes unchanged.
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(saved), {}),
                  std::vector<fs::path>{saved + "/" + kEy + ".tar"});
        EXPECT_EQ(text(saved + "/" + kEy + ".tar"), last);
        // The case's files go, so the next case starts from the note alone.
        for (int i = 0; i < 8; ++i) fs::remove(top + "/disk/" + c.name + std::to_string(i));
    }
    ::umount2((top + "/state").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace volimod
