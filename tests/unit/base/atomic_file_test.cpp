/*
 * Checks the state-file helpers in base/atomic_file.h against a real folder on disk: atomic
 * replacement, loading with a set-aside for rejected text, and clearing temporaries left by an
 * interrupted write. Each test gets its own empty folder from mkdtemp in SetUp, and TearDown
 * removes it with everything inside. names() lists every entry below that folder, so a test can
 * assert that no temporary or stray set-aside copy was left behind. put and read go straight to
 * the file system, so the helpers are checked only by what they leave on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/sys.h"

namespace {

namespace fs = std::filesystem;

class StateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; folder
        // then takes the name it made.
        char pattern[] = "/tmp/volimo-atomic-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Paths are relative to the folder and sorted, so the comparison does not depend on directory
    // order, for example {"state", "state/startup.json"}.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            out.push_back(entry.path().lexically_relative(folder).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The result is dereferenced without a check, so the file must exist and be readable.
    std::string read(const std::string& path) const { return *base::sys::read_file(path.c_str()); }
    // The temporary stream is flushed and closed at the end of the full expression, so the text is
    // on disk before the next line runs.
    void put(const std::string& path, const std::string& text) const { std::ofstream(path) << text; }

    std::string folder;
};

// The first replace must also make the missing "state" folder. The second must overwrite the file,
// and neither may leave a temporary beside it.
TEST_F(StateFolder, ReplaceMakesTheFolderAndLeavesNoTemporary) {
    std::string path = folder + "/state/startup.json";
    ASSERT_TRUE(base::atomic_replace(path, "[]"));
    ASSERT_TRUE(base::atomic_replace(path, "[1]"));
    EXPECT_EQ(read(path), "[1]");
    EXPECT_EQ(names(), (std::vector<std::string>{"state", "state/startup.json"}));
}

TEST_F(StateFolder, FailedReplaceKeepsTheOldFile) {
    // A folder where the file should be: the rename fails, the temporary goes.
    std::string path = folder + "/taken";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    put(path + "/inner", "x");
    auto written = base::atomic_replace(path, "new");
    ASSERT_FALSE(written);
    // The error keeps the system's error number, here the one for renaming a file onto a
    // directory.
    EXPECT_EQ(written.error().code, EISDIR);
    EXPECT_EQ(names(), (std::vector<std::string>{"taken", "taken/inner"}));
}

TEST_F(StateFolder, LoadTreatsMissingAsEmptyAndSkipsTheByteOrderMark) {
    std::string path = folder + "/startup.json";
    bool called = false;
    // A missing file counts as empty: the load reports false and never calls back.
    EXPECT_FALSE(base::load_state_file(path, [&](std::string_view) { return called = true; }));
    EXPECT_FALSE(called);

    // The three bytes before "[]" are the UTF-8 byte order mark, which the callback must not see.
    put(path, "\xEF\xBB\xBF[]");
    std::string seen;
    EXPECT_TRUE(base::load_state_file(path, [&](std::string_view text) {
        seen = text;
        return true;
    }));
    EXPECT_EQ(seen, "[]");
    EXPECT_EQ(names(), std::vector<std::string>{"startup.json"});
}

TEST_F(StateFolder, LoadSetsAnInvalidFileAside) {
    std::string path = folder + "/startup.json";
    put(path, "garbage");
    // A callback returning false rejects the text, and the file is renamed to
    // startup.json.<something>.unreadable with its bytes unchanged.
    EXPECT_FALSE(base::load_state_file(path, [](std::string_view) { return false; }));
    auto left = names();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("startup.json.")) << left[0];
    EXPECT_TRUE(left[0].ends_with(".unreadable")) << left[0];
    EXPECT_EQ(read(folder + "/" + left[0]), "garbage");
}

// Three rejections in quick succession must each get a name of its own. The contents are sorted
// before comparing because the order of the names is not known.
TEST_F(StateFolder, LoadKeepsEveryFileSetAsideInOneSecond) {
    std::string path = folder + "/startup.json";
    for (std::string text : {"first", "second", "third"}) {
        put(path, text);
        EXPECT_FALSE(base::load_state_file(path, [](std::string_view) { return false; }));
    }
    std::vector<std::string> kept;
    for (const auto& name : names()) {
        EXPECT_TRUE(name.starts_with("startup.json.") && name.ends_with(".unreadable")) << name;
        kept.push_back(read(folder + "/" + name));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"first", "second", "third"}));
}

// A writer killed between creating its temporary and renaming it leaves the
// temporary behind; only names a write of this file makes are removed.
TEST_F(StateFolder, LeftTemporariesOfTheFileAreRemoved) {
    // The cases pin the pattern that is removed: the file's own name, a dot, two non-empty digit
    // runs joined by '-', then ".new" and nothing after. Digits up to 20 long still match.
    std::string path = folder + "/startup.json";
    put(path, "[]");
    struct Case {
        std::string name;
        bool removed;
    } cases[] = {
        {"startup.json.812-3.new", true},
        {"startup.json.1-0.new", true},
        {"startup.json.4194304-18446744073709551615.new", true},
        {"startup.json.new", false},
        {"startup.json.812.new", false},
        {"startup.json.812-.new", false},
        {"startup.json.-3.new", false},
        {"startup.json.81x-3.new", false},
        {"startup.json.812-3.new.old", false},
        {"startup.jsonx.812-3.new", false},
        {"save-intervals.json.812-3.new", false},
        {"startup.json.1718000000.unreadable", false},
    };
    for (const Case& c : cases) put(folder + "/" + c.name, "half");
    base::remove_left_temporaries(path);
    auto left = names();
    for (const Case& c : cases)
        EXPECT_EQ(std::find(left.begin(), left.end(), c.name) == left.end(), c.removed) << c.name;
    // The live file itself is left as it was.
    EXPECT_EQ(read(path), "[]");
}

}  // namespace
