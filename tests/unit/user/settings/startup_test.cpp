// The startup disks of an import: which are made, where they will be, in
// which order, and the passes that give a disk another try.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "user/settings/startup.h"

namespace {

using protocol::Access;
using protocol::DiskSpec;

// A status with the own and shared folders set and startup disks that have names only.
protocol::Status status_with_startup(std::vector<std::string> names) {
    protocol::Status status;
    status.own_folder = "/run/media/bob";
    status.shared_folder = "/run/media/RAM disks";
    for (std::string& name : names) {
        protocol::StartupDisk startup;
        startup.spec.name = std::move(name);
        status.startup.push_back(startup);
    }
    return status;
}

// A planned disk of size 1 at the given mount point, with an optional seed.
user::PlannedDisk planned(std::string name, std::string mount_point, std::optional<std::string> seed = {}) {
    DiskSpec spec{std::move(name), 1};
    spec.seed = std::move(seed);
    return {spec, std::move(mount_point)};
}

std::vector<std::string> names_of(const std::vector<user::PlannedDisk>& disks) {
    std::vector<std::string> names;
    for (const auto& disk : disks) names.push_back(disk.spec.name);
    return names;
}

// A spec whose name matches a startup disk in any case is left out. A spec with a folder is
// mounted there, and one without a folder goes under the shared folder for Access::all or under
// the own folder otherwise. "Bü" and "Build2" do not match "Build", because no partial match
// counts.
TEST(SettingsStartup, DisksOfATakenNameStayOutAndTheRestGetTheirMountPoints) {
    DiskSpec build{"Build", 1, Access::me};
    DiskSpec shared{"Shared", 1, Access::all};
    DiskSpec at_folder{"obj", 1, Access::all, "/home/bob/obj"};
    DiskSpec cache{"CACHE", 1, Access::me};
    auto disks = user::startup_disks_to_make({build, shared, at_folder, cache}, status_with_startup({"build", "Cache"}));
    ASSERT_EQ(names_of(disks), (std::vector<std::string>{"Shared", "obj"}));
    EXPECT_EQ(disks[0].mount_point, "/run/media/RAM disks/Shared");
    EXPECT_EQ(disks[1].mount_point, "/home/bob/obj");

    disks = user::startup_disks_to_make({build}, status_with_startup({"Bü", "Build2"}));
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].mount_point, "/run/media/bob/Build");
}

struct Order {
    std::string what;
    std::vector<user::PlannedDisk> disks;
    std::vector<std::string> made;
};

// A disk is made after any disk whose mount point contains its own, compared by components, and
// after any disk that holds its seed. A seed inside its own folder does not count. Otherwise the
// input order is kept, including for equal mount points. Disks that wait on each other come after
// the rest, in input order.
TEST(SettingsStartup, ADiskComesAfterTheDisksItLiesOnOrIsFilledFrom) {
    const Order cases[] = {
        {"no ties", {planned("A", "/m/A"), planned("B", "/m/B")}, {"A", "B"}},
        {"inside the one after", {planned("Inner", "/m/Outer/in"), planned("Outer", "/m/Outer")}, {"Outer", "Inner"}},
        {"two deep", {planned("C", "/m/A/b/c"), planned("B", "/m/A/b"), planned("A", "/m/A")}, {"A", "B", "C"}},
        {"alike as text only", {planned("AB", "/m/AB"), planned("A", "/m/A")}, {"AB", "A"}},
        {"same folder", {planned("X", "/m/X"), planned("Y", "/m/X/")}, {"X", "Y"}},
        {"seed on another disk", {planned("Copy", "/m/Copy", "/m/Src/files"), planned("Src", "/m/Src")},
         {"Src", "Copy"}},
        {"seed on its own folder", {planned("Self", "/m/Self", "/m/Self"), planned("Z", "/m/Z")}, {"Self", "Z"}},
        {"waiting for each other",
         {planned("P", "/m/P", "/m/Q/x"), planned("Q", "/m/Q", "/m/P/x"), planned("R", "/m/R")}, {"R", "P", "Q"}},
    };
    for (const Order& order : cases) EXPECT_EQ(names_of(user::making_order(order.disks)), order.made) << order.what;
}

// A daemon stand-in: each disk fails until the disks it needs were made,
// and some fail for good.
struct FakeDaemon {
    // The disk named first can be made only once the disk named second has been made.
    std::map<std::string, std::string> needs;   // disk, disk it needs first
    // Disks that are always refused, with the text of the refusal.
    std::map<std::string, std::string> broken;  // disk, its refusal
    // Disks that are made but come back with this seed problem.
    std::map<std::string, std::string> seed_problems;
    // Disks made so far, in the order they were made.
    std::vector<std::string> made;
    // Every disk asked for, in the order asked, repeats included.
    std::vector<std::string> asked;

    // Records the request, refuses broken disks for good, and refuses a disk until the disk it
    // needs is made. On success it returns a disk that carries any seed problem.
    base::Result<protocol::Disk> make(const DiskSpec& spec) {
        asked.push_back(spec.name);
        if (auto it = broken.find(spec.name); it != broken.end()) return base::fail(it->second);
        if (auto it = needs.find(spec.name);
            it != needs.end() && std::ranges::find(made, it->second) == made.end())
            return base::fail("the folder does not exist");
        made.push_back(spec.name);
        protocol::Disk disk;
        disk.name = spec.name;
        if (auto it = seed_problems.find(spec.name); it != seed_problems.end()) disk.seed_problem = it->second;
        return disk;
    }
};

// Each pass asks for every disk not yet made, in order, and a new pass starts only when the last
// one made something. Problems read "name: text": the seed problems of the disks that were made,
// and the last refusal of each disk that never was.
TEST(SettingsStartup, PassesRunWhileTheLastOneMadeSomething) {
    FakeDaemon daemon;
    daemon.needs = {{"A", "B"}, {"B", "C"}};
    daemon.broken = {{"X", "there is not enough memory"}};
    daemon.seed_problems = {{"C", "seed.txt could not be read"}};
    std::vector<user::PlannedDisk> disks{planned("A", "/m/A"), planned("X", "/m/X"), planned("B", "/m/B"),
                                         planned("C", "/m/C")};
    auto problems = user::make_in_passes(disks, [&](const DiskSpec& spec) { return daemon.make(spec); });
    // Each disk needs the one after it, so each pass makes one disk, from last to first.
    EXPECT_EQ(daemon.made, (std::vector<std::string>{"C", "B", "A"}));
    // Pass 1 makes C, pass 2 B, pass 3 A; pass 4 makes nothing and ends it.
    EXPECT_EQ(daemon.asked, (std::vector<std::string>{"A", "X", "B", "C", "A", "X", "B", "A", "X", "X"}));
    EXPECT_EQ(problems, (std::vector<std::string>{"C: seed.txt could not be read", "X: there is not enough memory"}));
}

// In the first pass Outer is refused and Inner then fails because its folder is missing. That pass
// made nothing, so no second pass is run, and each disk's only refusal is reported.
TEST(SettingsStartup, ADiskWhoseOuterDiskFailsIsTriedAgainOnlyAfterAPassThatMadeOne) {
    FakeDaemon daemon;
    daemon.broken = {{"Outer", "the name is taken"}};
    daemon.needs = {{"Inner", "Outer"}};
    auto ordered = user::making_order({planned("Inner", "/m/Outer/in"), planned("Outer", "/m/Outer")});
    auto problems = user::make_in_passes(ordered, [&](const DiskSpec& spec) { return daemon.make(spec); });
    EXPECT_EQ(daemon.asked, (std::vector<std::string>{"Outer", "Inner"}));
    EXPECT_EQ(problems, (std::vector<std::string>{"Outer: the name is taken", "Inner: the folder does not exist"}));

    // An empty list runs no pass, asks for nothing and reports no problem.
    FakeDaemon none;
    EXPECT_TRUE(user::make_in_passes({}, [&](const DiskSpec& spec) { return none.make(spec); }).empty());
    EXPECT_TRUE(none.asked.empty());
}

}  // namespace
