// The user's templates file in a scratch settings folder: missing, damaged
// and written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "user/templates/store.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder from mkdtemp as XDG_CONFIG_HOME, so the templates file resolves
// inside it. TearDown unsets the variable and deletes the folder.
class TemplateStore : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/volimo-templates-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        // Where templates_path is expected to point, under that scratch folder.
        file = folder + "/quorvane-memvane/templates.json";
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(folder);
    }

    // Sorted names in the settings folder, used to see that no stray or set-aside files are left.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder + "/quorvane-memvane"))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string read() const {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    user::Template named(std::string title) {
        user::Template value;
        value.title = std::move(title);
        value.spec.name = "D";
        value.spec.size = 8388608;
        return value;
    }

    std::string folder;
    std::string file;
};

TEST_F(TemplateStore, MissingFileIsOnlyTheBuiltInOnes) {
    EXPECT_EQ(user::templates_path(), file);
    // Loading with no file gives no user templates, all_templates still has the three built-ins,
    // and nothing is created on disk.
    EXPECT_TRUE(user::load_templates().empty());
    EXPECT_EQ(user::all_templates().size(), 3u);
    EXPECT_FALSE(fs::exists(folder + "/quorvane-memvane"));
}

TEST_F(TemplateStore, SavedRemovedAndWrittenOnlyOnChange) {
    // The title is stored trimmed, and find_template matches it without case.
    ASSERT_TRUE(user::save_template(named(" Build ")));
    ASSERT_EQ(user::load_templates().size(), 1u);
    EXPECT_EQ(user::load_templates()[0].title, "Build");
    EXPECT_EQ(user::find_template("build")->title, "Build");
    EXPECT_EQ(user::all_templates().size(), 4u);

    // The same template again leaves the file as it is.
    auto before = fs::last_write_time(file);
    // The write time is moved an hour back so that an unneeded rewrite would show even within the
    // clock's resolution.
    fs::last_write_time(file, before - std::chrono::hours(1));
    ASSERT_TRUE(user::save_template(named("Build")));
    EXPECT_EQ(fs::last_write_time(file), before - std::chrono::hours(1));

    // Removing the last template writes an empty list rather than deleting the file, and leaves no
    // other file beside it.
    ASSERT_TRUE(user::remove_template("BUILD"));
    EXPECT_TRUE(user::load_templates().empty());
    EXPECT_EQ(read(), "{\n  \"templates\": []\n}\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"templates.json"}));
}

TEST_F(TemplateStore, ADamagedFileIsSetAsideAndCountsAsEmpty) {
    fs::create_directories(folder + "/quorvane-memvane");
    // Valid JSON but a template without spec: the file is renamed to a templates.json.….unreadable
    // name and read as empty.
    std::ofstream(file) << R"({"templates":[{"title":"Build"}]})";
    EXPECT_EQ(user::all_templates().size(), 3u);
    auto after = names();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].starts_with("templates.json.") && after[0].ends_with(".unreadable")) << after[0];
    // Saving starts a new file.
    ASSERT_TRUE(user::save_template(named("Work")));
    EXPECT_EQ(user::load_templates().size(), 1u);
}

TEST_F(TemplateStore, AByteOrderMarkIsSkipped) {
    fs::create_directories(folder + "/quorvane-memvane");
    // The byte order mark before the JSON is skipped, and the file is read rather than set aside.
    std::ofstream(file) << "\xEF\xBB\xBF" R"({"templates":[{"title":"Build","spec":{"name":"B","size":1}}]})";
    ASSERT_EQ(user::load_templates().size(), 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"templates.json"}));
}

TEST_F(TemplateStore, AFailedWriteSaysWhy) {
    // A file where the settings folder should be.
    std::ofstream(folder + "/quorvane-memvane") << "x";
    auto saved = user::save_template(named("Build"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "the templates cannot be saved: Not a directory (os error 20)");
    // Replaced by a real folder before TearDown runs.
    fs::remove(folder + "/quorvane-memvane");
    fs::create_directories(folder + "/quorvane-memvane");
}

}  // namespace
