// The list file and its locks, over a scratch configuration folder.
#include <cstdlib>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sys.h"
#include "user/places.h"
#include "user/redirects/redirects.h"

namespace {

namespace fs = std::filesystem;

// XDG_CONFIG_HOME points at the scratch folder, so the settings folder, list file and lock file
// all land under it. TearDown unsets the variable.
class RedirectListFile : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/redirect-list-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string root_;
};

user::Redirect sample() {
    return {"/run/media/ann/Build", "", user::RedirectTarget::of_app("Code"), "/home/ann/.config/Code/Cache",
            "/home/ann/.config/Code/Cache.memvane-original", "code-cache/Cache"};
}

TEST_F(RedirectListFile, SavedReadBackAndWrittenOnlyOnChange) {
    // With no list file, load gives an empty list, and saving that unchanged list creates no file.
    user::RedirectList list = user::load_redirects();
    EXPECT_TRUE(list.entries.empty());
    ASSERT_TRUE(user::save_redirects(list));
    EXPECT_FALSE(fs::exists(user::redirects_file()));  // unchanged: nothing written
    list.entries.push_back(sample());
    ASSERT_TRUE(user::save_redirects(list));
    struct stat first{};
    ASSERT_EQ(::stat(user::redirects_file().c_str(), &first), 0);
    ASSERT_TRUE(user::save_redirects(list));
    struct stat second{};
    ASSERT_EQ(::stat(user::redirects_file().c_str(), &second), 0);
    // The same inode after a second save shows the file was not replaced when nothing had changed.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(user::load_redirects().entries, list.entries);

    auto text = base::sys::read_file(user::redirects_file().c_str());
    ASSERT_TRUE(text);
    // The exact layout: two-space indent, a fixed key order, "key" written even when empty, and a
    // final newline.
    EXPECT_EQ(*text, R"({
  "redirects": [
    {
      "disk": "/run/media/ann/Build",
      "key": "",
      "target": {
        "kind": "app",
        "value": "Code"
      },
      "folder": "/home/ann/.config/Code/Cache",
      "backup": "/home/ann/.config/Code/Cache.memvane-original",
      "onDisk": "code-cache/Cache"
    }
  ]
}
)");
}

TEST_F(RedirectListFile, EntriesReadWithAndWithoutOptionalKeys) {
    struct Case {
        std::string json;
        bool reads;
    };
    // disk, target, folder and onDisk are required, while key and backup may be missing. Unknown
    // keys are ignored, but a backup of the wrong type fails the read.
    const std::vector<Case> cases = {
        {R"({"disk":"/d","target":{"kind":"temp"},"folder":"/f","onDisk":"x"})", true},
        {R"({"disk":"/d","key":"k","target":{"kind":"known","value":"go"},"folder":"/f","onDisk":"x","extra":1})", true},
        {R"({"target":{"kind":"temp"},"folder":"/f","onDisk":"x"})", false},
        {R"({"disk":"/d","folder":"/f","onDisk":"x"})", false},
        {R"({"disk":"/d","target":{"kind":"temp"},"onDisk":"x"})", false},
        {R"({"disk":"/d","target":{"kind":"temp"},"folder":"/f"})", false},
        {R"({"disk":"/d","target":{"kind":"temp"},"folder":"/f","onDisk":"x","backup":7})", false},
    };
    for (const Case& c : cases) {
        user::Redirect entry;
        EXPECT_EQ(static_cast<bool>(user::read_json(nlohmann::json::parse(c.json), entry)), c.reads) << c.json;
    }
}

TEST_F(RedirectListFile, ADamagedFileIsSetAsideAndABomSkipped) {
    fs::create_directories(user::settings_folder());
    ASSERT_TRUE(base::sys::make_dirs(user::settings_folder(), 0777));
    {
        std::FILE* f = std::fopen(user::redirects_file().c_str(), "w");
        std::fputs("{\"redirects\": [{\"disk\": 1}]}", f);
        std::fclose(f);
    }
    // A file whose entry has a number for disk loads as an empty list. The file is moved aside
    // under a name ending in ".unreadable", and exactly one such file exists.
    EXPECT_TRUE(user::load_redirects().entries.empty());
    EXPECT_FALSE(fs::exists(user::redirects_file()));
    size_t aside = 0;
    for (const auto& item : fs::directory_iterator(user::settings_folder()))
        aside += item.path().filename().string().ends_with(".unreadable");
    EXPECT_EQ(aside, 1u);

    {
        std::FILE* f = std::fopen(user::redirects_file().c_str(), "w");
        // A UTF-8 byte-order mark before the JSON is skipped. The file reads fine and stays where
        // it is.
        std::fputs("\xEF\xBB\xBF{\"redirects\": []}", f);
        std::fclose(f);
    }
    EXPECT_TRUE(user::load_redirects().entries.empty());
    EXPECT_TRUE(fs::exists(user::redirects_file()));
}

TEST_F(RedirectListFile, LocksNestOnOneThreadAndHoldOthersOff) {
    auto outer = user::RedirectsLock::take();
    ASSERT_TRUE(outer) << outer.error().message;
    // Taking the lock creates the lock file.
    EXPECT_TRUE(fs::exists(user::redirects_lock_file()));
    {
        // A second take on the same thread succeeds and only counts. Dropping it leaves the outer
        // lock held.
        auto inner = user::RedirectsLock::take();  // the same thread: only counts
        ASSERT_TRUE(inner);
    }
    // Another open file description cannot take the flock while it is held.
    auto other = base::sys::open_at(AT_FDCWD, user::redirects_lock_file().c_str(), O_WRONLY);
    ASSERT_TRUE(other);
    // flock locks belong to an open file description, so this separate open cannot take the lock
    // while it is held.
    EXPECT_NE(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
    { auto gone = std::move(*outer); }
    EXPECT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
    ::flock(other->get(), LOCK_UN);

    // A settings folder that cannot be made names the lock file.
    ::setenv("XDG_CONFIG_HOME", (root_ + "/file").c_str(), 1);
    std::FILE* f = std::fopen((root_ + "/file").c_str(), "w");
    std::fclose(f);
    auto failed = user::RedirectsLock::take();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              root_ + "/file/quorvane-memvane/redirects.lock cannot be locked: Not a directory (os error 20)");
}

}  // namespace
