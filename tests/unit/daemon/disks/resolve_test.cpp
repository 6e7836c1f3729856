/*
 * Tests how a disk reference, given as text or as a number, resolves against the mounted disks for
 * a requesting user. It also tests the helpers around resolution: size checks against memory, key
 * comparison, matching registry records to a fresh mount table and collecting the names taken in a
 * folder. Candidate rows give the name, mount path, ID and owner uid, and requester 0 owns none of
 * them.
 */
#include <gtest/gtest.h>

#include "daemon/disks/registry.h"

namespace {

using namespace volimod;
using protocol::DiskRef;

// Owner uids of the users written a and b in the comments below.
constexpr uint32_t kA = 1001, kB = 1002;

// A registry of mounted disks as resolution sees them.
const std::vector<Candidate> disks = {
    {"Build", "/run/media/a/Build", 40, kA},
    {"build", "/run/media/b/build", 41, kB},
    {"42", "/run/media/a/42", 43, kA},
    {"Other", "/run/media/b/Other", 42, kB},
    {"Shared", "/run/media/RAM disks/Shared", 44, kB},
    {" Padded ", "/run/media/a/ Padded ", 45, kA},
};

// The index found, or the refusal's code.
std::string resolve(uint32_t requester, DiskRef ref) {
    auto found = resolve_disk(disks, requester, ref);
    // Maps the found index back to its path, so table rows read as paths.
    return found ? disks[*found].path : std::string(protocol::code_of(found.error()));
}

TEST(ResolveDisk, TableOfReferences) {
    struct Case { uint32_t requester; DiskRef ref; std::string expected; };
    // Names match case-insensitively, and the requester's own disk wins. So "BUILD" gives a and b
    // their own disk, while for uid 0, who owns neither, Build and build are ambiguous. Text that
    // parses as a decimal, even padded with spaces and a plus, is tried as an ID first: " +42 "
    // finds Other, ID 42, owned by b.
    const Case cases[] = {
        // Yours first: each user's own disk of the name, whatever its case.
        {kA, {"BUILD"}, "/run/media/a/Build"},
        {kB, {"BUILD"}, "/run/media/b/build"},
        {0, {"Build"}, "ambiguous"},
        // The text 42 is the disk with ID 42, not the disk named 42 (for root
        // that may touch it; for a it is another user's disk).
        {0, {"42"}, "/run/media/b/Other"},
        {0, {uint64_t{42}}, "/run/media/b/Other"},
        {kB, {" +42 "}, "/run/media/b/Other"},
        {kA, {"42"}, "not-yours"},
        // A number that is no disk's ID falls back to the names.
        {kA, {"43"}, "/run/media/a/42"},
        {0, {"999"}, "no-disk"},
        {0, {uint64_t{999}}, "no-disk"},
        // Paths component by component.
        {kA, {"/run/media/a/Build/"}, "/run/media/a/Build"},
        {kA, {"/run//media/a/Build"}, "/run/media/a/Build"},
        {kA, {"/run/media/a/build"}, "no-disk"},
        {0, {"/run/media/RAM disks/Shared"}, "/run/media/RAM disks/Shared"},
        // Another user's only disk of that name: not-yours rather than no-disk.
        {kA, {"Shared"}, "not-yours"},
        {kA, {"Nothing"}, "no-disk"},
        // Names are compared trimmed on both sides.
        {kA, {"Padded"}, "/run/media/a/ Padded "},
        {kA, {"  shared  "}, "not-yours"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve(c.requester, c.ref), c.expected) << c.requester << " " << c.ref.text();
}

TEST(ResolveDisk, RefusalsCarryTheReference) {
    // Refusals carry the reference as text: "build" here, and further down the number 7 as "7".
    auto found = resolve_disk(disks, 0, DiskRef{"build"});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), protocol::Problem{protocol::problem::Ambiguous{"build"}});
    found = resolve_disk(disks, kA, DiskRef{uint64_t{7}});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), protocol::Problem{protocol::problem::NoDisk{"7"}});
}

TEST(CheckSize, Boundaries) {
    constexpr uint64_t kTotal = 8ull << 30;
    struct Case { uint64_t size; uint64_t others; std::string expected; };
    // A size must be at least 1048576 bytes and at most the total, and the size plus the others'
    // use must stay within the total. With 8 GiB total and 7 GiB in use by others, 1 GiB fits
    // exactly and one byte more does not. An others value of UINT64_MAX still gives no-memory.
    const Case cases[] = {
        {1048575, 0, "too-small"},
        {1048576, 0, "ok"},
        {kTotal, 0, "ok"},
        {kTotal + 1, 0, "too-large"},
        {1ull << 30, kTotal - (1ull << 30), "ok"},
        {1ull << 30, kTotal - (1ull << 30) + 1, "no-memory"},
        {1ull << 30, UINT64_MAX, "no-memory"},
    };
    for (const Case& c : cases) {
        auto d = check_size_against(c.size, c.others, kTotal);
        EXPECT_EQ(d ? "ok" : std::string(protocol::code_of(d.error())), c.expected) << c.size;
    }
    // NoMemory carries what is left: 8 GiB - 7 GiB = 1 GiB, against a 2 GiB request. TooLarge
    // carries the total.
    auto left = check_size_against(2ull << 30, kTotal - (1ull << 30), kTotal);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error(), protocol::Problem{protocol::problem::NoMemory{1ull << 30}});
    auto large = check_size_against(kTotal + 1, 0, kTotal);
    EXPECT_EQ(large.error(), protocol::Problem{protocol::problem::TooLarge{kTotal}});
}

TEST(CheckKey, OnlyAGivenKeyIsCompared) {
    DiskRef ref{"Build"};
    // An absent or empty key skips the comparison. A differing key is refused as NoDisk with the
    // reference, the same problem as a disk that is not there.
    EXPECT_TRUE(check_key(ref, std::nullopt, "abc"));
    EXPECT_TRUE(check_key(ref, std::string(""), "abc"));
    EXPECT_TRUE(check_key(ref, std::string("abc"), "abc"));
    auto other = check_key(ref, std::string("abd"), "abc");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), protocol::Problem{protocol::problem::NoDisk{"Build"}});
}

TEST(MatchDisks, DropsGoneRecordsAndKeepsOrder) {
    Registry registry;
    // Records with mount IDs 10, 11 and 12 get disk IDs 110, 111 and 112.
    for (uint64_t mount_id : {10, 11, 12}) {
        DiskRecord record;
        record.mount_id = mount_id;
        record.id = mount_id + 100;
        registry.disks.push_back(std::move(record));
    }
    MountTable table;
    table.entries = {{"/m/c", 12, 1, false}, {"/m/x", 99, 1, false}, {"/m/a", 10, 1, true}};
    table.text = "whole";
    // Record 11 has no table line and is dropped, and table entry 99 has no record and is ignored.
    // The registry keeps its own order (10, 12), while the refreshed list follows the table (/m/c
    // first), each with its index into the registry.
    Refreshed refreshed = match_disks(registry, table);
    ASSERT_EQ(registry.disks.size(), 2u);
    EXPECT_EQ(registry.disks[0].mount_id, 10u);
    EXPECT_EQ(registry.disks[1].mount_id, 12u);
    ASSERT_EQ(refreshed.disks.size(), 2u);
    EXPECT_EQ(refreshed.disks[0].entry.mount_point, "/m/c");
    EXPECT_EQ(refreshed.disks[0].index, 1u);
    EXPECT_EQ(refreshed.disks[1].entry.mount_point, "/m/a");
    EXPECT_EQ(refreshed.table_text, "whole");

    // Looks up by disk ID: 112 still has its mount, while 111 went with its record and gives
    // NoDisk "111".
    auto again = refind_disk(registry, refreshed, 0, 112, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->entry.mount_point, "/m/c");
    auto gone = refind_disk(registry, refreshed, 0, 111, 0);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), protocol::Problem{protocol::problem::NoDisk{"111"}});
}

TEST(TakenNames, DisksBeingMadeInTheSameFolderCount) {
    Registry registry;
    registry.being_made.push_back({"/run/media/RAM disks/RAMDisk", std::nullopt, 1, 1 << 20, 5, kA});
    registry.being_made.push_back({"/run/media/a/Mine", std::nullopt, 2, 1 << 20, 5, kA});
    // Only the disk being made directly in the given folder adds its last path component, and it
    // comes after the existing names. The one under /run/media/a does not count.
    auto taken = taken_names(registry, "/run/media/RAM disks", {"Existing"});
    EXPECT_EQ(taken, (std::vector<std::string>{"Existing", "RAMDisk"}));
    // With "RAMDisk" taken by the disk in progress, the free name is "RAMDisk 2".
    auto name = choose_name("RAMDisk", taken, true);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "RAMDisk 2");
}

}  // namespace
