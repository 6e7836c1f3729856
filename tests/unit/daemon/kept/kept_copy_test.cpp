#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "base/sys.h"
#include "daemon/kept/kept_copy.h"

namespace daemon {
namespace {

namespace fs = std::filesystem;

constexpr const char* key = "00ff00ff00ff00ff00ff00ff00ff00ff";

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
    auto about = write_kept_copy(disk.get(), key, 2, 1234567890123, 1234, saved);
    ASSERT_TRUE(about) << about.error().message;
    EXPECT_EQ(about->saved_at, 1234u);
    EXPECT_EQ(about->id, 1234567890123u);
    EXPECT_GT(about->disk_size, 0u);

    // The saved folder was made private, and holds only the last copy.
    EXPECT_EQ(fs::status(saved).permissions(), fs::perms::owner_all);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(saved), {}),
              std::vector<fs::path>{saved + "/" + key + ".tar"});

    base::Fd back = open(top + "/back");
    auto restored = bring_back_copy(saved, std::string(key) + ".tar", back.get());
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(text(top + "/back/docs/note"), "kept across restarts");
}

TEST_F(KeptCopy, NeedsAKeyAndAReadableCopy) {
    base::Fd disk = open(top + "/disk");
    auto keyless = write_kept_copy(disk.get(), "", 2, 1, 1, saved);
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().message, "the disk has no key to save its files by");

    fs::create_directories(saved);
    std::ofstream(saved + "/" + key + ".tar") << "no archive";
    base::Fd back = open(top + "/back");
    auto restored = bring_back_copy(saved, std::string(key) + ".tar", back.get());
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().message.starts_with("its saved files could not all be brought back: "))
        << restored.error().message;
}

}  // namespace
}  // namespace daemon
