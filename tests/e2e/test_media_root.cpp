// A daemon started where "/run/media" is not a folder: its disks live under
// "/media", and stay there for the whole run, even when "/run/media"
// appears meanwhile (desktop tools make it when a removable drive is first
// mounted).
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::code_of_answer;
using e2e::disk_of;
using e2e::message_of_answer;
using e2e::vtest1;
using e2e::vtest2;

constexpr uint64_t kMiB = 1048576;

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

class MediaRoot : public ::testing::Test {
protected:
    // The harness makes "/run/media" in the suite's private /run: each test
    // starts its daemon without it.
    void SetUp() override {
        if (e2e::volimod().running()) {
            ASSERT_EQ(e2e::volimod().stop(), 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all("/run/media", ignored);
        ASSERT_FALSE(exists("/run/media"));
        ASSERT_TRUE(e2e::volimod().start());
    }
    void TearDown() override {
        e2e::remove_every_disk();
        ::mkdir("/run/media", 0755);
    }
};

TEST_F(MediaRoot, DisksLiveUnderMediaWithoutRunMedia) {
    auto status = e2e::status_of(vtest1);
    EXPECT_EQ(status.own_folder, "/media/vtest1");
    EXPECT_EQ(status.shared_folder, "/media/RAM disks");
    auto run = e2e::volimo(vtest1, {"create", "-s", "8M", "-n", "Mine", "--access", "me"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = e2e::volimo(vtest2, {"create", "-s", "8M", "-n", "Ours", "--access", "all"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(e2e::mounts_at("/media/vtest1/Mine").empty());
    EXPECT_FALSE(e2e::mounts_at("/media/RAM disks/Ours").empty());
    run = e2e::volimo(vtest1, {"eject", "Mine"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(exists("/media/vtest1/Mine"));
}

// The media root is decided once, as the daemon starts: "/run/media" made
// later changes nothing for the disks of this run.
TEST_F(MediaRoot, RunMediaAppearingLaterLeavesStartupDisksAsTheyAre) {
    DiskSpec spec;
    spec.name = "Kept";
    spec.size = 8 * kMiB;
    spec.keep_files = true;
    Disk kept = disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
    ASSERT_EQ(kept.mount_point, "/media/vtest1/Kept");
    DiskSpec shared;
    shared.name = "Shared";
    shared.size = 8 * kMiB;
    shared.access = Access::all;
    Disk open = disk_of(e2e::ask(vtest2, request::Create{shared, true, false}));
    ASSERT_EQ(open.mount_point, "/media/RAM disks/Shared");
    e2e::as_user(vtest1, fmt::format("echo mine > '{}/file'", kept.mount_point));

    ASSERT_EQ(::mkdir("/run/media", 0755), 0);

    auto status = e2e::status_of(vtest1);
    EXPECT_EQ(status.own_folder, "/media/vtest1");
    ASSERT_EQ(status.disks.size(), 2u);
    for (const Disk& disk : status.disks) {
        EXPECT_TRUE(disk.startup) << disk.name;
        if (disk.name == "Kept") {
            EXPECT_TRUE(disk.kept.has_value());
        }
    }
    ASSERT_EQ(status.startup.size(), 1u);
    EXPECT_TRUE(status.startup[0].mounted);
    EXPECT_EQ(status.startup[0].mount_point, "/media/vtest1/Kept");
    EXPECT_TRUE(e2e::status_of(vtest2).startup.at(0).mounted);

    Answer saved = e2e::ask(vtest1, request::Save{DiskRef{std::string("Kept")}});
    EXPECT_EQ(code_of_answer(saved), "disk") << message_of_answer(saved);
    Answer twice = e2e::ask(vtest1, request::StartupCreate{DiskRef{std::string("Kept")}});
    EXPECT_EQ(code_of_answer(twice), "startup-disk-there") << message_of_answer(twice);

    auto run = e2e::volimo(vtest1, {"eject", "Kept"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(exists("/media/vtest1/Kept"));
    // The eject saved the files: they come back with the disk, still under /media.
    Answer again = e2e::ask(vtest1, request::StartupCreate{DiskRef{std::string("Kept")}});
    ASSERT_EQ(code_of_answer(again), "disk") << message_of_answer(again);
    EXPECT_EQ(disk_of(again).mount_point, "/media/vtest1/Kept");
    EXPECT_EQ(e2e::read_file("/media/vtest1/Kept/file"), "mine\n");
    EXPECT_FALSE(exists("/run/media/vtest1"));
}

}  // namespace

E2E_MAIN()
