// The registry of disks: one record per mounted disk with a handle on its
// root, and the disks whose making is under way. The mount table stays the
// truth: every request compares the registry with it first, so a disk
// unmounted behind the daemon's back simply drops out. Everything here runs
// under the daemon's registry lock unless it says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "daemon/disks/names.h"
#include "daemon/disks/mounts.h"
#include "protocol/records.h"

namespace volimod {

inline constexpr uint64_t kMinDiskSize = 1048576;
inline constexpr size_t kMaxDisksPerUser = 64;

inline constexpr const char* kEyAttribute = "trusted.volimo.key";
inline constexpr const char* kFoldersAttribute = "trusted.volimo.folders";
inline constexpr const char* kAtFolderAttribute = "trusted.volimo.at-folder";
inline constexpr const char* kSeedAttribute = "trusted.volimo.seed";
// Marks a disk's folder as the daemon's own, so that it may remove it later.
inline constexpr const char* kFolderMarkAttribute = "trusted.volimo";

struct DiskRecord {
    std::string owner_name;
    uint64_t id = 0;        // the unique mount ID users see and give
    uint64_t mount_id = 0;  // the classic mount ID, the link to the mount table
    uint64_t device = 0;
    base::Fd root;          // never a path: the mount point may move under us
    uint32_t owner = 0;
    uint32_t mode = 0;
    bool at_folder = false;
};

struct DiskBeingMade {
    std::string folder;  // the folder the disk will be attached at
    std::optional<std::string> seed;
    uint64_t ticket = 0;
    uint64_t size = 0;
    uint64_t holder_mount = 0;  // classic mount ID of the mount the folder lies on
    uint32_t owner = 0;
};

struct Registry {
    std::vector<DiskRecord> disks;  // in the order adopted or made
    std::vector<DiskBeingMade> being_made;
    uint64_t next_ticket = 1;
};

// A disk of the mount table together with its record.
struct MatchedDisk {
    MountEntry entry;
    size_t index = 0;  // into Registry::disks
};

// What one refresh saw: the matched disks in table order, and the table's
// whole text for the question whether anything is mounted inside a disk.
struct Refreshed {
    std::vector<MatchedDisk> disks;
    std::string table_text;
};

// A disk found under the lock, carried through slow work done without it:
// the ID and device find it again, the duplicated root reaches it meanwhile.
struct FoundDisk {
    uint64_t id = 0;
    uint64_t device = 0;
    uint64_t mount_id = 0;
    uint32_t owner = 0;
    bool at_folder = false;
    std::string mount_point;  // as the table said when it was found
    base::Fd root;
};

// Start-up: the record of a disk found mounted, read from its root.
base::Result<DiskRecord> adopt_disk(const MountEntry& entry);

// Drops the records whose mount is gone and matches the rest to the table.
Refreshed match_disks(Registry& registry, MountTable table);
// Reads the mount table and matches it; an unreadable table is `failed`.
Decision<Refreshed> refresh_disks(Registry& registry);

// The resolution of a reference among candidates, without the registry.
struct Candidate {
    std::string name;  // last component of the mount point, lossy UTF-8
    std::string path;  // the mount point
    uint64_t id = 0;
    uint32_t owner = 0;
};
Decision<size_t> resolve_disk(const std::vector<Candidate>& candidates, uint32_t requester,
                              const protocol::DiskRef& ref);

// The name a disk shows: the last component of its mount point.
std::string disk_name_of(const std::string& mount_point);

const MatchedDisk* disk_with_mount_id(const Refreshed& refreshed, uint64_t mount_id);
Decision<const MatchedDisk*> find_disk(const Registry& registry, const Refreshed& refreshed,
                                       uint32_t requester, const protocol::DiskRef& ref);
Decision<const MatchedDisk*> refind_disk(const Registry& registry, const Refreshed& refreshed,
                                         uint32_t requester, uint64_t id, uint64_t device);
// The noting of a found disk, with its root duplicated (close-on-exec).
Decision<FoundDisk> note_disk(const Registry& registry, const MatchedDisk& disk);

// Opens a disk's root for reading below its path-only handle.
base::Result<base::Fd> open_root_for_reading(int root);

// A root's text attribute; nullopt when absent or unreadable.
std::optional<std::string> read_text_attribute(int fd, const char* name);
// The disk's key, empty when it has none.
std::string read_disk_key(int readable_root);
// The folders to make stored on a root; empty when absent or not a JSON list of texts.
std::vector<std::string> read_folders_attribute(int readable_root);
// The space the root's own attributes take.
uint64_t root_space(int readable_root);

// A request may carry the key its client saw: a different key means the
// disk it meant is gone and another took its place.
Decision<void> check_key(const protocol::DiskRef& ref, const std::optional<std::string>& given,
                         const std::string& disk_key);

// The memory rule on its own: `others` is what the other disks promise.
Decision<void> check_size_against(uint64_t size, uint64_t others, uint64_t total);
// The memory rule over the registry; `except` leaves a resized disk out.
Decision<void> check_size(const Registry& registry, const Refreshed& refreshed, uint64_t size,
                          std::optional<size_t> except = std::nullopt);

// Names that a new disk in `parent_folder` cannot take: the folder's entries
// and the disks being made in that folder.
std::vector<std::string> taken_names(const Registry& registry, const std::string& parent_folder,
                                     std::vector<std::string> entries);

// The status record of a disk, from the disk itself.
protocol::Disk disk_status(const Registry& registry, const MatchedDisk& disk, uint32_t requester);

// Every matched disk's status, in registry order (the order adopted or made).
std::vector<protocol::Disk> list_disks(Registry& registry, const Refreshed& refreshed,
                                       uint32_t requester);

}  // namespace volimod
