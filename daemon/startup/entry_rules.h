// The rules of the startup entries that need no system call: where an
// entry's disk lives, which mounted disk is an entry's, which entries cannot
// stand together, and how the entries fall into families that are made one
// after the other at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/disks/names.h"
#include "daemon/startup/entries.h"

namespace volimod {

inline constexpr size_t kMaxEntriesPerUser = 64;

// The same place, with the part below `old_base` kept below `new_base`;
// nothing when `path` is not at or below `old_base`.
std::optional<std::string> rebased(std::string_view path, std::string_view old_base, std::string_view new_base);

// The folder an entry's disk is mounted at. `owner_name` names the owner's
// own folder under `media`.
std::string place_of(const Entry& entry, std::string_view owner_name, std::string_view media);

// What a mounted disk shows of itself to be matched with its entry.
struct DiskPlace {
    uint32_t owner = 0;
    bool at_folder = false;
    std::string mount_point;
};
bool entry_is_disks(const Entry& entry, const DiskPlace& disk, std::string_view media);
std::optional<size_t> entry_of(const std::vector<Entry>& entries, const DiskPlace& disk, std::string_view media);

// Whether `added` may join `entries` (`replacing` the entry it takes the
// place of, when any): `name-taken` with its name otherwise.
Decision<void> check_conflicts(const std::vector<Entry>& entries, const Entry& added,
                               std::optional<size_t> replacing);
size_t entries_of(const std::vector<Entry>& entries, uint32_t owner);

// An entry as the families see it: its place and its seed.
struct Placed {
    std::string place;
    std::optional<std::string> seed;
    bool owner_known = true;
};

// The families: sets of entries connected by one lying at or below the
// other's place (by place or by seed), each in its order of making.
std::vector<std::vector<size_t>> families_of(const std::vector<Placed>& placed);
// The order inside one family: fewer components first, and no entry before
// one it waits for unless every one left waits.
std::vector<size_t> making_order(const std::vector<Placed>& placed, std::vector<size_t> family);

}  // namespace volimod
