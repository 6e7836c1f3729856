/*
 * Checks startup_screen, which writes one line per startup disk with its name and size, then its
 * folder, whether it is mounted now, and how its kept files stand.
 */
#include <ctime>
#include <gtest/gtest.h>

#include "cli/commands/startup_screen.h"

namespace cli {
namespace {

// Each entry is 1 GiB, which shows as "1 GB".
protocol::StartupDisk item(std::string name, bool mounted) {
    protocol::StartupDisk disk;
    disk.spec.name = std::move(name);
    disk.spec.size = 1073741824;
    disk.mounted = mounted;
    return disk;
}

TEST(StartupScreen, OneLinePerDiskWithItsKeptState) {
    protocol::Status status;
    EXPECT_EQ(startup_screen(status), "You have no startup disks.\n");

    auto at = item("x", true);
    at.spec.folder = "/home/ann/x";
    auto held = item("Held", false);
    held.spec.keep_files = true;
    held.kept = protocol::Kept{2, 5, true, "disk full"};
    auto failing = item("Failing", true);
    failing.spec.keep_files = true;
    failing.kept = protocol::Kept{2, 5, false, "disk full"};
    auto saved = item("Saved", true);
    saved.spec.keep_files = true;
    // The save time is 120 seconds before now, so the line reads "2 min ago".
    saved.kept = protocol::Kept{2, static_cast<uint64_t>(std::time(nullptr)) - 120, false, std::nullopt};
    auto fresh = item("Fresh", true);
    fresh.spec.keep_files = true;
    fresh.kept = protocol::Kept{};
    status.startup = {item("Work", true), at, held, failing, saved, fresh};
    // Held also carries an error, yet only its on-hold state shows. A default Kept on a keeping
    // disk reads as not saved yet.
    EXPECT_EQ(startup_screen(status),
              "Work  1 GB\n"
              "x  1 GB at /home/ann/x\n"
              "Held  1 GB (not there now), its saved copies on hold\n"
              "Failing  1 GB, its files not saved: disk full\n"
              "Saved  1 GB, files saved 2 min ago\n"
              "Fresh  1 GB, keeps its files, not saved yet\n");
}

}  // namespace
}  // namespace cli
