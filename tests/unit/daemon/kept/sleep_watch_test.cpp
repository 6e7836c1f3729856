// The sleep watcher against a private dbus-daemon with a logind stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/kept/sleep_watch.h"
#include "tests/support/logind_standin.h"

namespace volimod {
namespace {

using logind_test::eventually;
using logind_test::LogindStandIn;
using logind_test::PrivateBus;

TEST(SleepWatch, SavesBeforeSleepAndHoldsSleepOffOnlyWhileAwake) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

    std::atomic<int> saves{0};
    // watch_sleep blocks until the bus goes away, so it runs on a thread joined only after
    // bus.stop(); saves is atomic because the callback bumps it on that thread while this one
    // polls it.
    std::thread watcher([&] { watch_sleep([&] { ++saves; }); });

    ASSERT_TRUE(eventually([&] { return logind.inhibitors_given() == 1; }));
    EXPECT_EQ(logind.last_arguments(),
              (std::vector<std::string>{"sleep", "Quorvane Memvane",
                                        "Saving the files of the RAM disks that keep them", "delay"}));
    EXPECT_FALSE(logind.released(0));

    logind.prepare_for_sleep(true);
    // Both are polled together, since the save and the release of lock 0 both happen on the
    // watcher thread.
    ASSERT_TRUE(eventually([&] { return saves == 1 && logind.released(0); }));

    logind.prepare_for_sleep(false);
    ASSERT_TRUE(eventually([&] { return logind.inhibitors_given() == 2; }));
    EXPECT_FALSE(logind.released(1));

    // Two in a row: both save, the second has nothing left to let go.
    logind.prepare_for_sleep(true);
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(eventually([&] { return saves == 3; }));
    EXPECT_TRUE(logind.released(1));
    // A count still at 2 shows that no lock was taken between the two sleep signals, as no waking
    // signal came between them.
    EXPECT_EQ(logind.inhibitors_given(), 2u);

    // The bus going away ends the watcher.
    bus.stop();
    watcher.join();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(SleepWatch, WithoutABusTheWatcherEndsQuietly) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/volimo-test-bus", 1);
    int saves = 0;
    // With a bus that cannot be reached, the call returns on this thread instead of blocking, and
    // the callback never runs.
    watch_sleep([&] { ++saves; });
    EXPECT_EQ(saves, 0);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace volimod
