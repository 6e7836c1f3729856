// `history`, `top` and `space` as users run them against the real daemon and
// real disks: what they print, their JSON, and what `space` counts when a
// disk holds links and other mounts.
#include <regex>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::root;
using e2e::vtest1;

// Mount point of vtest1's disk "Space", which make_space_disk fills through `cd` and every `space`
// test reads back in its error paths.
const std::string place = "/run/media/vtest1/Space";

using e2e::as_user;

class UsageCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }

    // The order matters: a tmpfs mounted inside a disk (source "e2e-inner") keeps that disk busy,
    // so it is detached before the disks are ejected as root. Any "volimo" mount still left after
    // the ejects is then lazily detached with MNT_DETACH, so the next test starts with no disks.
    void TearDown() override {
        // Mounts a test put inside a disk go first, so the disk can go.
        for (const auto& line : e2e::mounts())
            if (line.source == "e2e-inner") ::umount2(line.mount_point.c_str(), MNT_DETACH);
        for (const Disk& disk : e2e::status_of(root).disks)
            e2e::ask(root, request::Eject{DiskRef{disk.id}, true, std::nullopt});
        for (const auto& line : e2e::mounts())
            if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
    }

    // The disk "Space" of vtest1 with three entries that take space and a
    // link: big (1 MB), sub/ (a: 8 KB, inner/b: 4 KB), small (4 KB).
    static void make_space_disk() {
        // The disk is created with `--access me` for vtest1, so only vtest1 writes the files
        // below; the mount point it gets is the path in `place`.
        auto run = e2e::volimo(vtest1, {"create", "-s", "64M", "-n", "Space", "--access", "me"});
        ASSERT_EQ(run.status, 0) << run.err;
        // The tests expect sub/ as 12288 = 8192 + 4096, so sizes count in 4096-byte blocks: 8000
        // bytes of sub/a take two blocks and the 2 bytes of sub/inner/b take one. The two
        // symlinks, `link` to big and `sub/etc` to /etc, must never appear in any listing.
        as_user(vtest1, fmt::format("cd '{}' && head -c 1048576 /dev/urandom > big && mkdir -p sub/inner && "
                                    "head -c 8000 /dev/urandom > sub/a && echo b > sub/inner/b && echo s > small && "
                                    "ln -s big link && ln -s /etc sub/etc",
                                    place));
    }
};

TEST_F(UsageCommands, HistoryRightAfterStartHasNoSamples) {
    // The daemon is stopped and its history file removed before the restart, so it comes up with
    // no loaded samples and has had no minute to take one.
    e2e::volimod().stop();
    ::unlink("/var/lib/volimo/usage-history.json");
    ASSERT_TRUE(e2e::volimod().start());

    auto run = e2e::volimo(vtest1, {"history"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "No history yet: the daemon records a sample a minute.\n");
    EXPECT_EQ(run.err, "");

    run = e2e::volimo(vtest1, {"history", "--hours", "3", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    // An empty history in JSON still has both arrays, printed with two-space indentation and a
    // final newline.
    EXPECT_EQ(run.out, "{\n  \"samples\": [],\n  \"disks\": []\n}\n");
}

// Two minutes of vtest1's disk "Build", from a history file the daemon
// loads at start: the sampler itself would take a minute a sample.
TEST_F(UsageCommands, HistorySummarisesTheSamples) {
    constexpr uint64_t kMiB = 1048576;
    e2e::volimod().stop();
    uint64_t now = static_cast<uint64_t>(::time(nullptr));
    // The file holds two samples, 120 and 60 seconds old, so both fall inside a 1-hour window.
    // Each `used` pair is an index into `disks` and a byte count, here disk 0, "Build". The
    // expected summary takes 10 MB from the first sample's ramDisks and 2 GB from the second
    // sample's available of 2048 MiB.
    std::string file = fmt::format(
        R"({{"disks":[{{"owner":{},"name":"Build"}}],"minutes":[)"
        R"({{"time":{},"physical":{},"available":{},"ramDisks":{},"used":[[0,{}]]}},)"
        R"({{"time":{},"physical":{},"available":{},"ramDisks":{},"used":[[0,{}]]}}]}})",
        vtest1.uid, now - 120, 8192 * kMiB, 3072 * kMiB, 10 * kMiB, 10 * kMiB, now - 60, 8192 * kMiB, 2048 * kMiB,
        5 * kMiB, 5 * kMiB);
    // The history file is written with mode 0600, then the daemon is started so it loads the file.
    ASSERT_TRUE(e2e::write_file("/var/lib/volimo/usage-history.json", file, 0600));
    ASSERT_TRUE(e2e::volimod().start());

    auto run = e2e::volimo(vtest1, {"history", "--hours", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Last 1 h, 2 samples: RAM disks held up to 10 MB; free memory as low as 2 GB\n"
              "\n"
              "DISK   PEAK USE  WOULD DO\n"
              "Build  10 MB     256 MB\n");

    run = e2e::volimo(vtest1, {"history", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    auto json = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << run.out;
    ASSERT_EQ(json["samples"].size(), 2u) << run.out;
    // samples[1] is the later sample, the one with 2048 MiB available.
    EXPECT_EQ(json["samples"][1]["available"], 2048 * kMiB);
    ASSERT_EQ(json["disks"].size(), 1u) << run.out;
    EXPECT_EQ(json["disks"][0]["name"], "Build");

    // Another user's disks are not theirs to see.
    run = e2e::volimo(e2e::vtest2, {"history"});
    EXPECT_EQ(run.status, 0) << run.err;
    // vtest2 runs the same command over the same file, and no line of its output may name vtest1's
    // disk.
    EXPECT_EQ(run.out.find("Build"), std::string::npos) << run.out;
}

TEST_F(UsageCommands, TopDrawsOneScreenAfterTwoPasses) {
    // The new disk has nothing written to it, so its row must show 0 bytes used and 0 B/s of
    // change.
    auto made = e2e::volimo(vtest1, {"create", "-s", "32M", "-n", "Still"});
    ASSERT_EQ(made.status, 0) << made.err;
    // With output going to a pipe, `-n 1` and `-n 0` must both print exactly one screen, matched
    // by the same pattern.
    for (const char* count : {"1", "0"}) {
        auto run = e2e::volimo(vtest1, {"top", "-n", count});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Not a terminal: no clearing of the screen, and exactly one screen.
        EXPECT_TRUE(std::regex_match(run.out, std::regex("DISK  +USED +CHANGE +SIZE\n"
                                                         "Still  +0 bytes 0 %  +0 B/s  +32 MB\n"
                                                         "1 RAM disk \u00b7 [0-9.]+ [KMGT]B of [0-9.]+ [KMGT]B "
                                                         "memory available\n")))
            << run.out;
    }
}

// On a terminal each screen starts by clearing it; util-linux script gives
// the command line a pseudo-terminal as its output.
TEST_F(UsageCommands, TopClearsTheTerminalBeforeEachScreen) {
    // `script -qec` runs the command on a pseudo-terminal and, with -e, returns the command's exit
    // status. The typescript goes to /dev/null. TERM is set so the command has a terminal type to
    // draw for.
    auto run = e2e::run_as(vtest1, {"/usr/bin/script", "-qec", fmt::format("{} top -n 2", e2e::kVolimoPath),
                                    "/dev/null"},
                           {.env = {"TERM=xterm"}});
    EXPECT_EQ(run.status, 0) << run.err << run.out;
    // ESC[H moves the cursor home and ESC[J erases to the end of the screen; each screen of `top`
    // must begin with both.
    size_t first = run.out.find("\x1b[H\x1b[JDISK");
    ASSERT_NE(first, std::string::npos) << run.out;
    // `-n 2` draws two screens, so a second clear must appear after the first.
    EXPECT_NE(run.out.find("\x1b[H\x1b[JDISK", first + 1), std::string::npos) << run.out;
    // This test makes no disk, so the footer reads "0 RAM disks", in the plural.
    EXPECT_NE(run.out.find("0 RAM disks \u00b7 "), std::string::npos) << run.out;
}

TEST_F(UsageCommands, SpaceSortsCountsAndLeavesLinksOut) {
    make_space_disk();
    auto run = e2e::volimo(vtest1, {"space", "Space"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Entries are sorted by size, largest first, and the SIZE column is padded to its widest
    // value, "12 KB", plus two spaces.
    EXPECT_EQ(run.out, "SIZE   NAME\n1 MB   big\n12 KB  sub/\n4 KB   small\n");

    run = e2e::volimo(vtest1, {"space", "Space", "-n", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    // `-n 1` keeps only the largest entry and reports the other two as a count.
    EXPECT_EQ(run.out, "SIZE  NAME\n1 MB  big\n... and 2 more\n");

    run = e2e::volimo(vtest1, {"space", "Space", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    auto json = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(json.is_array()) << run.out;
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0], (nlohmann::json{{"name", "big"}, {"size", 1048576}, {"isFolder", false}}));
    // In JSON, sizes are in bytes and folder names carry no trailing slash; an isFolder flag marks
    // them instead.
    EXPECT_EQ(json[1], (nlohmann::json{{"name", "sub"}, {"size", 12288}, {"isFolder", true}}));
}

TEST_F(UsageCommands, SpaceOfAFolderWithOrWithoutItsSlash) {
    make_space_disk();
    const std::string want = "SIZE  NAME\n8 KB  a\n4 KB  inner/\n";
    // A leading slash, a doubled slash and no slash at all must all resolve to the same folder
    // under the disk's root.
    for (const char* folder : {"/sub", "sub", "//sub"}) {
        auto run = e2e::volimo(vtest1, {"space", "Space", folder});
        EXPECT_EQ(run.status, 0) << folder << ": " << run.err;
        EXPECT_EQ(run.out, want) << folder;
    }
    // A link is never followed, not even as the folder asked for.
    auto run = e2e::volimo(vtest1, {"space", "Space", "sub/etc"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The error text is that of ELOOP, so the path `sub/etc` fails at its final link rather than
    // listing /etc.
    EXPECT_EQ(run.err, fmt::format("volimo: {}/sub/etc: Too many levels of symbolic links (os error 40)\n", place));

    run = e2e::volimo(vtest1, {"space", "Space", "/missing"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, fmt::format("volimo: {}/missing: No such file or directory (os error 2)\n", place));

    run = e2e::volimo(vtest1, {"space", "Space", "../.."});
    EXPECT_EQ(run.status, 1);
    // Only the number is checked here: 18 is EXDEV on Linux, returned for a path that climbs above
    // the disk.
    EXPECT_NE(run.err.find("(os error 18)"), std::string::npos) << run.err;
}

TEST_F(UsageCommands, SpaceCountsNothingInsideAnotherMount) {
    make_space_disk();
    const std::string inner = place + "/sub/inner/mnt";
    as_user(vtest1, fmt::format("mkdir '{}'", inner));
    // The source name "e2e-inner" is what TearDown looks for, and mode 0777 lets vtest1 write into
    // the new tmpfs.
    ASSERT_EQ(::mount("e2e-inner", inner.c_str(), "tmpfs", 0, "size=8m,mode=0777"), 0) << errno;
    as_user(vtest1, fmt::format("head -c 2097152 /dev/urandom > '{}/held'", inner));

    auto run = e2e::volimo(vtest1, {"space", "Space"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The 2 MiB written inside the inner mount leaves the top-level listing exactly as it was
    // without it.
    EXPECT_EQ(run.out, "SIZE   NAME\n1 MB   big\n12 KB  sub/\n4 KB   small\n");

    run = e2e::volimo(vtest1, {"space", "Space", "sub/inner"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The mount point is still listed as a folder, but nothing under it counts toward its size.
    EXPECT_EQ(run.out, "SIZE     NAME\n4 KB     b\n0 bytes  mnt/\n");
}

}  // namespace

E2E_MAIN()
