// `bench` as users run it against real disks: the table it prints, the
// refusals it gives, and that it leaves nothing of its test behind, on the
// disk or in the home folder, also when a step fails half way. Speeds are
// never checked: they depend on the machine.
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;

const std::string place = "/run/media/vtest1/Speed";

using e2e::as_user;

// Cells of a table line: columns are two or more spaces apart, and no cell
// holds two spaces in a row.
std::vector<std::string> cells_of(const std::string& line) {
    static const std::regex gap("  +");
    return {std::sregex_token_iterator(line.begin(), line.end(), gap, -1), std::sregex_token_iterator()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the output ends without a newline: " << text;
    return lines;
}

// A row of the table: its name, two speeds and a whole number of files.
void expect_row(const std::string& line, const std::string& name) {
    static const std::regex speed(R"([0-9]+(\.[0-9]+)? (bytes|KB|MB|GB|TB)/s)");
    static const std::regex files("[0-9]+/s");
    auto cells = cells_of(line);
    ASSERT_EQ(cells.size(), 4u) << line;
    EXPECT_EQ(cells[0], name);
    EXPECT_TRUE(std::regex_match(cells[1], speed)) << cells[1];
    EXPECT_TRUE(std::regex_match(cells[2], speed)) << cells[2];
    EXPECT_TRUE(std::regex_match(cells[3], files)) << cells[3];
}

class Bench : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    void TearDown() override {
        for (const Disk& disk : e2e::status_of(root).disks)
            e2e::ask(root, request::Eject{DiskRef{disk.id}, true, std::nullopt});
        for (const auto& line : e2e::mounts())
            if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
    }

    static void make_disk(const std::string& size) {
        auto run = e2e::volimo(vtest1, {"create", "-s", size, "-n", "Speed", "--access", "me"});
        ASSERT_EQ(run.status, 0) << run.err;
    }
};

TEST_F(Bench, MeasuresADiskAndLeavesOnlyItsOwnFiles) {
    make_disk("40M");
    as_user(vtest1, fmt::format("cd '{}' && echo mine > kept && mkdir folder", place));
    auto run = e2e::volimo(vtest1, {"bench", "Speed"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(cells_of(lines[0]), (std::vector<std::string>{"DISK", "WRITE", "READ", "SMALL FILES"}));
    expect_row(lines[1], "Speed");
    EXPECT_EQ(e2e::names_in(place), (std::vector<std::string>{"folder", "kept"}));
    EXPECT_EQ(e2e::read_file(place + "/kept"), "mine\n");
}

// The least free room that measures, beside the home folder: both rows, and
// neither place keeps a test folder.
TEST_F(Bench, ComparesWithTheDiskOfTheHomeFolder) {
    make_disk("32M");
    auto home_before = e2e::names_in(vtest1.home);
    auto run = e2e::volimo(vtest1, {"bench", "--compare", "Speed"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(cells_of(lines[0]).size(), 4u) << lines[0];
    expect_row(lines[1], "Speed");
    expect_row(lines[2], "Home folder");
    // Columns line up: every row's second cell starts where the header's does.
    size_t column = lines[0].find("WRITE");
    for (const std::string& line : lines) EXPECT_EQ(line.substr(column, cells_of(line)[1].size()), cells_of(line)[1]);
    EXPECT_TRUE(e2e::names_in(place).empty());
    EXPECT_EQ(e2e::names_in(vtest1.home), home_before);
}

// ramfs refuses direct input and output, after its refused open has made the
// file: the measurement goes on with cached reads and writes all the same.
TEST_F(Bench, AHomeWithoutDirectInputAndOutputIsStillMeasured) {
    make_disk("32M");
    const std::string home = "/tmp/bench-ramfs-home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mount("e2e-ramfs", home.c_str(), "ramfs", 0, "mode=0700"), 0);
    ASSERT_EQ(::chown(home.c_str(), vtest1.uid, vtest1.gid), 0);
    e2e::RunOptions options;
    options.env = {"HOME=" + home};
    options.cwd = "/";
    auto run = e2e::volimo(vtest1, {"bench", "Speed", "--compare"}, options);
    EXPECT_TRUE(e2e::names_in(home).empty());
    ::umount2(home.c_str(), MNT_DETACH);
    ::rmdir(home.c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    expect_row(lines[2], "Home folder");
}

TEST_F(Bench, TooLittleFreeRoomIsRefusedBeforeAnythingIsWritten) {
    make_disk("40M");
    // 9 MiB used leaves 31 MiB free.
    as_user(vtest1, fmt::format("head -c 9437184 /dev/zero > '{}/filler'", place));
    auto run = e2e::volimo(vtest1, {"bench", "Speed"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "volimo: Speed has too little free space to measure\n");
    EXPECT_EQ(e2e::names_in(place), std::vector<std::string>{"filler"});
}

// A write cut short by the file size limit ends the command with the file's
// path; the test folder and its file go all the same.
TEST_F(Bench, AFailedStepLeavesNothingBehind) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    make_disk("40M");
    std::string line = fmt::format("trap '' XFSZ; exec /usr/bin/prlimit --fsize=8388608 {} bench Speed", e2e::kVolimoPath);
    auto run = e2e::run_as(vtest1, {"/bin/sh", "-c", line});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    static const std::regex failed(
        R"(volimo: /run/media/vtest1/Speed/\.memvane-bench-[0-9]+-0/large\.bin: File too large \(os error 27\)\n)");
    EXPECT_TRUE(std::regex_match(run.err, failed)) << run.err;
    EXPECT_TRUE(e2e::names_in(place).empty());
}

TEST_F(Bench, RefusalsAndExitCodes) {
    make_disk("40M");
    auto missing = e2e::volimo(vtest1, {"bench", "Nowhere"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "volimo: there is no RAM disk \"Nowhere\"\n");

    // Another user's private disk: found, but closed to them.
    auto closed = e2e::volimo(vtest2, {"bench", "Speed"});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, fmt::format("volimo: {}: Permission denied (os error 13)\n", place));
    EXPECT_TRUE(e2e::names_in(place).empty());

    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"bench"}, {"bench", "Speed", "Other"}, {"bench", "Speed", "--fast"}}) {
        auto usage = e2e::volimo(vtest1, words);
        EXPECT_EQ(usage.status, 64) << words.size();
        EXPECT_EQ(usage.out, "");
    }
}

}  // namespace

E2E_MAIN()
