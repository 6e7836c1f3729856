// The sleep hook end to end: the daemon on a private system bus with a logind
// stand-in holds a delay inhibitor while the machine is awake, saves the kept
// disks when logind says the machine is about to sleep, then lets sleep go on.
#include <dirent.h>
#include <fmt/format.h>
#include <thread>

#include "tests/e2e/harness/harness.h"
#include "tests/support/logind_standin.h"

namespace {

using namespace protocol;
using e2e::vtest1;
using logind_test::LogindStandIn;
using logind_test::PrivateBus;

size_t saved_copies() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/var/lib/volimo/saved")) {
        while (dirent* entry = ::readdir(dir))
            if (std::string_view(entry->d_name).ends_with(".tar")) ++count;
        ::closedir(dir);
    }
    return count;
}

TEST(Sleep, KeptDisksAreSavedBeforeSleepAndTheInhibitorFollowsTheMachine) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    e2e::DaemonOptions options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    ASSERT_TRUE(e2e::volimod().restart(options));
    ASSERT_TRUE(e2e::wait_until([&] { return logind.inhibitors_given() == 1; }));

    DiskSpec spec;
    spec.name = "Sleepy";
    spec.size = 16 * 1048576;
    spec.keep_files = true;
    Answer made = e2e::ask(vtest1, request::Create{spec, true, false});
    auto* disk = std::get_if<answer::Disk>(&made);
    ASSERT_NE(disk, nullptr);
    auto run = e2e::run_as(vtest1, {"/bin/sh", "-c", fmt::format("echo zzz > '{}/file'", disk->disk.mount_point)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(saved_copies(), 0u);

    // A save in the same clock tick as the write would count the file as
    // changed once more; the check without changes below needs it past.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(e2e::wait_until([&] { return saved_copies() == 1 && logind.released(0); }));

    logind.prepare_for_sleep(false);
    ASSERT_TRUE(e2e::wait_until([&] { return logind.inhibitors_given() == 2; }));
    EXPECT_FALSE(logind.released(1));

    // Nothing changed: the disk is not written again, and sleep goes on.
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(e2e::wait_until([&] { return logind.released(1); }));
    EXPECT_EQ(saved_copies(), 1u);

    // A second signal in a row saves again (the file changed meanwhile), with
    // no inhibitor left to let go and none taken.
    run = e2e::run_as(vtest1, {"/bin/sh", "-c", fmt::format("echo more >> '{}/file'", disk->disk.mount_point)});
    ASSERT_EQ(run.status, 0) << run.err;
    logind.prepare_for_sleep(true);
    EXPECT_TRUE(e2e::wait_until([&] { return saved_copies() == 2; }));
    EXPECT_EQ(logind.inhibitors_given(), 2u);
    EXPECT_EQ(e2e::status_of(vtest1).disks.size(), 1u);

    // The daemon must not outlive the bus it was told about, so the next
    // suite start is a clean one; stopping it now also ends the watcher.
    EXPECT_EQ(e2e::volimod().stop(SIGTERM), 0);
}

}  // namespace

E2E_MAIN()
