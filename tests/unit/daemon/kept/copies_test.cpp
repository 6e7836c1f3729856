/*
 * Tests the kept-copy folder helpers on a scratch folder: key checks, the About record's text,
 * listing, rotation, copy details and forgetting. Copies are real archives written to
 * {key}.tar.new as a save writes them; rotate_copies then makes that {key}.tar and renames the
 * previous last copy to {key}.{time}.tar, dropping earlier copies past the number to keep. Results
 * are mostly checked through the sorted names left in the folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "base/sys.h"
#include "daemon/kept/copies.h"
#include "files/archive_writer.h"

namespace volimod {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEy = "0123456789abcdef0123456789abcdef";

class SavedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/volimo-copies-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        folder = base + "/saved";
        tree = base + "/tree";
        fs::create_directories(folder);
        fs::create_directories(tree);
        std::ofstream(tree + "/file") << "contents";
    }
    void TearDown() override { fs::remove_all(base); }

    // A copy as the save writes it, as "{key}.tar.new".
    void write_new(const About& about) {
        auto root = base::sys::open_at(AT_FDCWD, tree.c_str(), O_RDONLY | O_DIRECTORY);
        auto out = base::sys::open_at(AT_FDCWD, (folder + "/" + kEy + ".tar.new").c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(root && out);
        files::FdSink sink(out->get());
        // The archive carries the About text, which copy_information reads back below, and the
        // save time.
        ASSERT_TRUE(files::write_disk_archive(root->get(), sink, 1 << 30, 1 << 20, about_text(about), about.saved_at));
        ASSERT_TRUE(sink.flush());
    }
    void save(uint64_t saved_at, uint32_t copies) {
        // The id is saved_at times 10^9: a save at 5000 gives 5000000000000, as the rotation test
        // expects.
        write_new({saved_at * 1000000000, saved_at, 1 << 30});
        auto rotated = rotate_copies(folder, kEy, copies);
        ASSERT_TRUE(rotated) << rotated.error().message;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string named(const std::string& rest) const { return std::string(kEy) + rest; }

    std::string base, folder, tree;
};

// One to 64 hex digits in either case pass; an empty key, 65 digits, a path and a non-hex letter
// fail.
TEST(CopyKeys, AreOneToSixtyFourHexDigits) {
    EXPECT_TRUE(valid_copy_key("a"));
    EXPECT_TRUE(valid_copy_key(std::string(64, 'F')));
    EXPECT_FALSE(valid_copy_key(""));
    EXPECT_FALSE(valid_copy_key(std::string(65, 'f')));
    EXPECT_FALSE(valid_copy_key("../x"));
    EXPECT_FALSE(valid_copy_key("abcg"));
}

TEST(About, IsThreeNumbersWithoutSpaces) {
    About about{1718000000123456789, 1718000000, 2147483648};
    EXPECT_EQ(about_text(about), "{\"id\":1718000000123456789,\"savedAt\":1718000000,\"diskSize\":2147483648}");
    EXPECT_EQ(parse_about(about_text(about)), about);
    EXPECT_FALSE(parse_about("{\"id\":1,\"savedAt\":2}"));
    // A missing field and a negative number are both refused.
    EXPECT_FALSE(parse_about("{\"id\":-1,\"savedAt\":2,\"diskSize\":3}"));
}

TEST_F(SavedFolder, ListsTheLastCopyFirstThenEarlierOnesNewestFirst) {
    // Only three names count: the bare .tar last copy and the two numbered ones; .tar.new, a
    // non-number, a number one past the largest 64-bit value, another key's copy and a name with
    // no dot before the .tar are passed over.
    for (std::string name : {named(".tar"), named(".5.tar"), named(".40.tar"), named(".tar.new"),
                             named(".x.tar"), named(".18446744073709551616.tar"), std::string("other.tar"),
                             named("0.tar")})
        std::ofstream(folder + "/" + name) << "";
    auto listed = list_copies(folder, kEy);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].name, named(".tar"));
    // Numbers sort as values, not as text, so 40 comes before 5.
    EXPECT_EQ((*listed)[1].number, 40u);
    EXPECT_EQ((*listed)[2].number, 5u);
    // A missing folder lists as empty rather than as an error.
    EXPECT_TRUE(list_copies(base + "/missing", kEy)->empty());
}

TEST_F(SavedFolder, FiveSavesKeepTheLastAndTheTwoLatestEarlierCopies) {
    for (uint64_t at : {1000, 2000, 3000, 4000, 5000}) save(at, 2);
    // Each save renames the previous last copy by its save time; keeping two, the copies from 1000
    // and 2000 are dropped.
    EXPECT_EQ(names(), (std::vector<std::string>{named(".3000.tar"), named(".4000.tar"), named(".tar")}));

    auto info = copy_information(folder, *list_copies(folder, kEy));
    ASSERT_EQ(info.size(), 3u);
    // In the details the last copy is numbered 1, ahead of the earlier ones.
    EXPECT_EQ(info[0].copy.number, 1u);
    EXPECT_EQ(info[0].copy.saved_at, 5000u);
    EXPECT_EQ(info[0].copy.id, 5000000000000u);
    EXPECT_EQ(info[0].copy.disk_size, 1u << 30);
    EXPECT_GT(info[0].copy.file_size, 0u);
    EXPECT_EQ(info[2].copy.saved_at, 3000u);
}

TEST_F(SavedFolder, ASaveInTheSameSecondNumbersPastTheLargest) {
    save(1000, 5);
    save(1000, 5);
    save(1000, 5);
    // The first earlier copy takes its own time; the next would not keep the
    // order and takes one past the largest.
    EXPECT_EQ(names(), (std::vector<std::string>{named(".1000.tar"), named(".1001.tar"), named(".tar")}));
}

TEST_F(SavedFolder, ADamagedCopyKeepsItsNumberWithItsFileTime) {
    save(1000, 2);
    save(1200, 2);
    std::ofstream(folder + "/" + named(".tar"), std::ios::trunc) << "damaged";
    struct timespec times[2] = {{1500, 0}, {1500, 0}};
    ::utimensat(AT_FDCWD, (folder + "/" + named(".tar")).c_str(), times, 0);
    auto info = copy_information(folder, *list_copies(folder, kEy));
    ASSERT_EQ(info.size(), 2u);
    EXPECT_FALSE(info[0].readable);
    // With no readable About, the time falls back to the file's modification time, and disk size
    // and id are left unset.
    EXPECT_EQ(info[0].copy.saved_at, 1500u);
    EXPECT_EQ(info[0].copy.disk_size, 0u);
    EXPECT_FALSE(info[0].copy.id);
    EXPECT_EQ(info[1].copy.saved_at, 1000u);

    // Rotating a damaged last copy names it by its file's time.
    save(2000, 2);
    // Keeping two, the 1000 copy stays beside the damaged one, now renamed by its 1500 file time.
    EXPECT_EQ(names(), (std::vector<std::string>{named(".1000.tar"), named(".1500.tar"), named(".tar")}));
}

TEST_F(SavedFolder, AnInterruptedSaveLeavesTheLastCopyAndIsOverwritten) {
    save(1000, 2);
    std::ofstream(folder + "/" + named(".tar.new")) << "half";
    // A leftover .tar.new is not listed as a copy.
    EXPECT_EQ(list_copies(folder, kEy)->size(), 1u);
    save(2000, 2);
    // The next write truncates the leftover, so only the rotated 1000 copy and the new last copy
    // remain.
    EXPECT_EQ(names(), (std::vector<std::string>{named(".1000.tar"), named(".tar")}));
}

TEST_F(SavedFolder, ForgettingDeletesEveryCopyOfTheKeyOnly) {
    save(1000, 2);
    save(2000, 2);
    std::ofstream(folder + "/" + named(".tar.new")) << "";
    std::ofstream(folder + "/ffff.tar") << "";
    forget_copies(folder, kEy);
    // The copy of another key stays.
    EXPECT_EQ(names(), std::vector<std::string>{"ffff.tar"});
}

}  // namespace
}  // namespace volimod
