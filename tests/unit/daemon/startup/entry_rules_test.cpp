/*
 * Tests the rules behind startup entries: where an entry's disk is mounted, how a path moves from
 * one base to another, which mounted disk belongs to which entry, which new entries clash with
 * those already kept, and how placed disks group into families and the order they are made in.
 * Each test walks a table of cases through one function.
 */
#include <gtest/gtest.h>

#include "daemon/startup/entry_rules.h"

namespace volimod {
namespace {

using protocol::Access;

// Builds an entry with a fixed 1 MiB size; by default it has access me, no folder of its own and
// an empty key.
Entry entry(uint32_t owner, std::string name, Access access = Access::me,
            std::optional<std::string> folder = std::nullopt, std::string key = "") {
    Entry e;
    e.owner = owner;
    e.spec.name = std::move(name);
    e.spec.size = 1048576;
    e.spec.access = access;
    e.spec.folder = std::move(folder);
    e.key = std::move(key);
    return e;
}

TEST(StartupEntries, PlacesAndRebasing) {
    // For access me the place is base, user name, disk name; for all it is base, "RAM disks", disk
    // name; a folder of its own is used as it stands.
    EXPECT_EQ(place_of(entry(1, "Work"), "ann", "/run/media"), "/run/media/ann/Work");
    EXPECT_EQ(place_of(entry(1, "Work", Access::all), "ann", "/media"), "/media/RAM disks/Work");
    EXPECT_EQ(place_of(entry(1, "x", Access::me, "/home/ann/x"), "ann", "/media"), "/home/ann/x");

    struct Case {
        const char* path;
        const char* old_base;
        const char* new_base;
        std::optional<std::string> out;
    };
    // rebased swaps old_base for new_base when the path is the base itself or lies below it,
    // dropping doubled and trailing slashes; "/m/ann/Srcx" is no child of "/m/ann/Src", and a
    // parent of the base gives nullopt.
    const Case cases[] = {
        {"/m/ann/Src/seed", "/m/ann/Src", "/m/ann/Src2", "/m/ann/Src2/seed"},
        {"/m/ann/Src", "/m/ann/Src", "/m/ann/New", "/m/ann/New"},
        {"/m/ann/Src//a/", "/m/ann/Src/", "/m/ann/New", "/m/ann/New/a"},
        {"/m/ann/Srcx/a", "/m/ann/Src", "/m/ann/New", std::nullopt},
        {"/m/ann", "/m/ann/Src", "/m/ann/New", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rebased(c.path, c.old_base, c.new_base), c.out) << c.path;
}

TEST(StartupEntries, WhichDiskIsAnEntrys) {
    struct Case {
        Entry e;
        DiskPlace disk;
        bool matches;
    };
    // A disk matches only with the same owner and with its second field true exactly when the
    // entry has a folder of its own; the mount point must then be under any user's folder for me,
    // under "RAM disks" for all with slashes evened out, or the folder itself, names compared byte
    // for byte.
    const Case cases[] = {
        {entry(1, "Work"), {1, false, "/run/media/ann/Work"}, true},
        {entry(1, "Work"), {1, false, "/run/media/bob/Work"}, true},  // any own folder
        {entry(1, "Work"), {2, false, "/run/media/ann/Work"}, false},
        {entry(1, "Work"), {1, false, "/run/media/ann/work"}, false},  // byte for byte
        {entry(1, "Work"), {1, false, "/run/media/RAM disks/Work"}, false},
        {entry(1, "Work"), {1, false, "/run/media/ann/x/Work"}, false},
        {entry(1, "Work"), {1, true, "/run/media/ann/Work"}, false},
        {entry(1, "Work", Access::all), {1, false, "/run/media/RAM disks//Work/"}, true},
        {entry(1, "Work", Access::all), {1, false, "/run/media/ann/Work"}, false},
        {entry(1, "x", Access::me, "/home/ann/x"), {1, true, "/home/ann/x"}, true},
        {entry(1, "x", Access::me, "/home/ann/x"), {1, false, "/home/ann/x"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entry_is_disks(c.e, c.disk, "/run/media"), c.matches) << c.disk.mount_point;
}

TEST(StartupEntries, Conflicts) {
    const std::vector<Entry> entries = {
        entry(1, "Work", Access::me, std::nullopt, "k1"),
        entry(2, "Shared", Access::all, std::nullopt, "k2"),
        entry(2, "x", Access::me, "/srv/x", "k3"),
    };
    struct Case {
        Entry added;
        bool refused;
    };
    // From the table: refused are the same owner with a name equal once spaces are trimmed and
    // case ignored, two shared disks whose names differ only in case, and two entries with one
    // folder; the same key counts as the same disk and passes, and me-access names of different
    // owners never clash.
    const Case cases[] = {
        {entry(1, " work ", Access::all), true},                     // same owner, same name
        {entry(1, "Work", Access::me, std::nullopt, "k1"), false},   // the same disk
        {entry(3, "Work", Access::me), false},                       // another owner's own folder
        {entry(3, "SHARED", Access::all), true},                     // one shared folder
        {entry(3, "Shared", Access::me), false},
        {entry(3, "Shared", Access::all, "/srv/Shared"), false},
        {entry(3, "y", Access::me, "/srv/x"), true},                 // one folder of two users
        {entry(3, "x", Access::me, "/srv/x/"), false},               // folders compared byte for byte
    };
    for (const Case& c : cases) {
        auto checked = check_conflicts(entries, c.added, std::nullopt);
        EXPECT_EQ(!checked.has_value(), c.refused) << c.added.spec.name;
        if (!checked) {
            EXPECT_EQ(protocol::code_of(checked.error()), "name-taken");
        }
    }
    // The name refused above with nullopt passes when 0 is given, so entries[0] is left out of the
    // check.
    EXPECT_TRUE(check_conflicts(entries, entry(1, "work"), 0).has_value());
    // Owner 2 has two entries, Shared and x.
    EXPECT_EQ(entries_of(entries, 2), 2u);
}

TEST(StartupEntries, FamiliesAndTheirOrder) {
    const std::vector<Placed> placed = {
        {"/m/ann/Inner/deeper", std::nullopt, true},  // 0: on 1
        {"/m/ann/Base/Inner", std::nullopt, true},    // 1: on 2
        {"/m/ann/Base", std::nullopt, true},          // 2
        {"/m/bob/Other", std::nullopt, true},         // 3: alone
        {"/m/bob/Seeded", "/m/ann/Base/seed", true},  // 4: seed on 2
        {"/m/ann/Inner", std::nullopt, true},         // 5: holds 0
    };
    // A disk joins the family of one whose mount point holds its own (0 in 5, 1 in 2) or holds its
    // seed (4's seed is in 2); within a family the holder comes before what lies in it, and 3,
    // tied to nothing, stands alone.
    auto families = families_of(placed);
    ASSERT_EQ(families.size(), 3u);
    EXPECT_EQ(families[0], (std::vector<size_t>{5, 0}));
    EXPECT_EQ(families[1], (std::vector<size_t>{2, 4, 1}));
    EXPECT_EQ(families[2], (std::vector<size_t>{3}));

    // Every one waiting for another: the first in sorted order goes first.
    const std::vector<Placed> loop = {
        {"/m/a/One", "/m/a/Two/s", true},
        {"/m/a/Two", "/m/a/One/s", true},
    };
    // Each waits for a seed inside the other, so the relation cannot order them, and index 1,
    // first in the given order, is made first.
    EXPECT_EQ(making_order(loop, {1, 0}), (std::vector<size_t>{1, 0}));

    // An owner the user database does not know waits by the plain relation.
    const std::vector<Placed> unknown = {
        {"/m/61999/Same", std::nullopt, false},
        {"/m/61999/Same", std::nullopt, true},
    };
    // With the same mount point, index 1 (third field true) is made before index 0 (false), though
    // 0 comes first in the given order.
    EXPECT_EQ(making_order(unknown, {0, 1}), (std::vector<size_t>{1, 0}));
}

}  // namespace
}  // namespace volimod
