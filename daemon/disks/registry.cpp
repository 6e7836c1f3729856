/*
 * Keeps the registry of mounted disks in step with the mount table and answers questions about
 * single disks. refresh_disks reads the table, and match_disks drops the records whose mount ID
 * vanished, then pairs each table entry with its record by index. Callers resolve a reference
 * against that Refreshed view with find_disk. After slow work done without the lock, they find the
 * disk again by ID and device with refind_disk. Status, key, folders and attribute space are read
 * through a readable handle opened below the path-only root. check_size weighs the size that disks
 * promise against total memory.
 */
#include "daemon/disks/registry.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/xattr.h>

#include "base/ascii.h"
#include "base/file_system_space.h"
#include "base/sys.h"
#include "daemon/disks/memory.h"
#include "daemon/disks/mount_table_cache.h"
#include "daemon/support/user_names.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;

constexpr unsigned kStatxAllAndMountId = 0x17FF;

// Sums clamp at UINT64_MAX instead of wrapping, so an overflowing total still compares as too
// large rather than as small.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

Candidate candidate_of(const Registry& registry, const MatchedDisk& disk) {
    const DiskRecord& record = registry.disks[disk.index];
    return Candidate{disk_name_of(disk.entry.mount_point), lossy_utf8(disk.entry.mount_point),
                     record.id, record.owner};
}

std::vector<Candidate> candidates_of(const Registry& registry, const Refreshed& refreshed) {
    std::vector<Candidate> candidates;
    candidates.reserve(refreshed.disks.size());
    for (const MatchedDisk& disk : refreshed.disks) candidates.push_back(candidate_of(registry, disk));
    return candidates;
}

// An empty list means no disk matched, and more than one entry means the reference cannot pick a
// single disk.
Decision<size_t> one_of(const std::vector<size_t>& found, const protocol::DiskRef& ref) {
    if (found.empty()) return refuse(problem::NoDisk{ref.text()});
    if (found.size() > 1) return refuse(problem::Ambiguous{ref.text()});
    return found.front();
}

// User and security attributes, and the two POSIX ACL attributes, are left out of a root's space.
// Every other name counts, the trusted ones included.
bool counts_toward_root_space(std::string_view name) {
    return !name.starts_with("user.") && !name.starts_with("security.") &&
           name != "system.posix_acl_access" && name != "system.posix_acl_default";
}

}  // namespace

std::string disk_name_of(const std::string& mount_point) {
    std::string_view path = mount_point;
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    size_t slash = path.rfind('/');
    return lossy_utf8(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Result<DiskRecord> adopt_disk(const MountEntry& entry) {
    // The root is held by an O_PATH handle opened without following symlinks or magic links, so
    // the record reaches the disk through a descriptor rather than through a path.
    base::Fd root = TRY(base::sys::openat2(AT_FDCWD, entry.mount_point.c_str(),
                                           O_PATH | O_DIRECTORY | O_NOFOLLOW, 0,
                                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    auto st = TRY(base::sys::statx(root.get(), "", AT_EMPTY_PATH, kStatxAllAndMountId));
    // Something mounted over the disk, or a path that now leads elsewhere,
    // is not this disk's root.
    if (st.stx_mnt_id != entry.mount_id || !(st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return base::fail("entity not found");
    bool at_folder = false;
    // When the readable handle cannot be opened, or the attribute read fails, at_folder stays
    // false.
    if (auto readable = open_root_for_reading(root.get())) {
        char byte;
        at_folder = ::fgetxattr(readable->get(), kAtFolderAttribute, &byte, 1) >= 0;
    }
    MountIdentity identity = TRY(read_mount_identity(root.get()));
    return DiskRecord{look_up_user_name(identity.owner), identity.id, identity.mount_id, identity.device,
                      std::move(root), identity.owner, identity.mode, at_folder};
}

Refreshed match_disks(Registry& registry, MountTable table) {
    // Records are dropped before matching so that the indices stored in each MatchedDisk refer to
    // the compacted vector. Erasing afterwards would leave those indices pointing at the wrong
    // records.
    std::erase_if(registry.disks, [&](const DiskRecord& record) {
        return std::none_of(table.entries.begin(), table.entries.end(),
                            [&](const MountEntry& e) { return e.mount_id == record.mount_id; });
    });
    Refreshed refreshed;
    // Table entries without a record are skipped. Each matched entry is moved into its
    // MatchedDisk, so only table.text is read from the table after this loop.
    for (MountEntry& entry : table.entries) {
        for (size_t i = 0; i < registry.disks.size(); ++i) {
            if (registry.disks[i].mount_id != entry.mount_id) continue;
            refreshed.disks.push_back(MatchedDisk{std::move(entry), i});
            break;
        }
    }
    refreshed.table_text = std::move(table.text);
    return refreshed;
}

Decision<Refreshed> refresh_disks(Registry& registry) {
    auto table = current_mount_table();
    if (!table) return refuse_failed(table.error().message);
    return match_disks(registry, std::move(*table));
}

Decision<size_t> resolve_disk(const std::vector<Candidate>& candidates, uint32_t requester,
                              const protocol::DiskRef& ref) {
    std::vector<size_t> found;
    // A numeric reference matches only by ID. If several candidates share that ID, one_of refuses
    // it as Ambiguous.
    if (const uint64_t* id = std::get_if<uint64_t>(&ref.value)) {
        for (size_t i = 0; i < candidates.size(); ++i)
            if (candidates[i].id == *id) found.push_back(i);
    } else {
        const std::string& text = std::get<std::string>(ref.value);
        std::string_view trimmed = trim_unicode(text);
        // Text that reads as a decimal is tried as an ID first, but only a single hit counts. Zero
        // or several hits fall through to the path or name lookup, so a disk named "42" is still
        // found by name when no disk has ID 42.
        if (auto id = parse_decimal(trimmed)) {
            for (size_t i = 0; i < candidates.size(); ++i)
                if (candidates[i].id == *id) found.push_back(i);
            if (found.size() != 1) found.clear();
        }
        // The path lookup uses the untrimmed text, while the ID and name lookups use the trimmed
        // text.
        if (found.empty() && text.starts_with('/')) {
            for (size_t i = 0; i < candidates.size(); ++i)
                if (same_path(candidates[i].path, text)) found.push_back(i);
        } else if (found.empty()) {
            std::vector<size_t> yours;
            // Names are compared ignoring ASCII case. When several disks share a name, the
            // requester's own disks replace the full list, so a requester who owns exactly one of
            // them gets that disk instead of Ambiguous.
            for (size_t i = 0; i < candidates.size(); ++i) {
                if (!base::equal_ignoring_ascii_case(trim_unicode(candidates[i].name), trimmed)) continue;
                found.push_back(i);
                if (candidates[i].owner == requester) yours.push_back(i);
            }
            if (!yours.empty()) found = std::move(yours);
        }
    }
    size_t index = TRY(one_of(found, ref));
    // Requester 0 may reach any disk. Anyone else is refused a disk they do not own, even once it
    // has been found uniquely.
    if (requester != 0 && candidates[index].owner != requester) return refuse(problem::NotYours{});
    return index;
}

const MatchedDisk* disk_with_mount_id(const Refreshed& refreshed, uint64_t mount_id) {
    for (const MatchedDisk& disk : refreshed.disks)
        if (disk.entry.mount_id == mount_id) return &disk;
    return nullptr;
}

Decision<const MatchedDisk*> find_disk(const Registry& registry, const Refreshed& refreshed,
                                       uint32_t requester, const protocol::DiskRef& ref) {
    // candidates_of builds the candidates in the same order as refreshed.disks, so the returned
    // index points directly into refreshed.disks.
    size_t index = TRY(resolve_disk(candidates_of(registry, refreshed), requester, ref));
    return &refreshed.disks[index];
}

Decision<const MatchedDisk*> refind_disk(const Registry& registry, const Refreshed& refreshed,
                                         uint32_t requester, uint64_t id, uint64_t device) {
    // Both ID and device must agree, so a different disk that carries the same ID is not taken for
    // the one noted earlier. Ownership is checked again here as well.
    for (const MatchedDisk& disk : refreshed.disks) {
        const DiskRecord& record = registry.disks[disk.index];
        if (record.id != id || record.device != device) continue;
        if (requester != 0 && record.owner != requester) return refuse(problem::NotYours{});
        return &disk;
    }
    return refuse(problem::NoDisk{std::to_string(id)});
}

Decision<FoundDisk> note_disk(const Registry& registry, const MatchedDisk& disk) {
    const DiskRecord& record = registry.disks[disk.index];
    // The duplicated descriptor lets the FoundDisk keep reaching the root after the registry lock
    // is released, even if the record is erased later.
    auto copy = base::sys::duplicate(record.root.get());
    if (!copy) return refuse_failed(base::system_error_text(copy.error().code));
    return FoundDisk{record.id,        record.device,         record.mount_id, record.owner,
                     record.at_folder, disk.entry.mount_point, std::move(*copy)};
}

base::Result<base::Fd> open_root_for_reading(int root) {
    return base::sys::openat2(root, ".", O_RDONLY | O_DIRECTORY, 0, 0);
}

std::optional<std::string> read_text_attribute(int fd, const char* name) {
    // Starts with a 256-byte guess. On ERANGE it asks for the size and retries with one byte more,
    // looping in case the value grew between the calls. Example: for a 300-byte value, the first
    // call fails with ERANGE, the query gives 300, the buffer becomes 301, and the next call
    // returns 300.
    std::string value(256, '\0');
    while (true) {
        ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;
        ssize_t need = ::fgetxattr(fd, name, nullptr, 0);
        if (need < 0) return std::nullopt;
        value.resize(static_cast<size_t>(need) + 1);
    }
}

std::string read_disk_key(int readable_root) {
    // An absent or unreadable key reads as an empty string.
    return lossy_utf8(read_text_attribute(readable_root, kEyAttribute).value_or(""));
}

namespace {

// Malformed JSON, a value that is not an array, or a single item that is not a string gives an
// empty list rather than a partial one.
std::vector<std::string> parse_folders(const std::optional<std::string>& text) {
    if (!text) return {};
    try {
        auto json = nlohmann::json::parse(*text);
        if (!json.is_array()) return {};
        std::vector<std::string> folders;
        for (const auto& item : json) {
            if (!item.is_string()) return {};
            folders.push_back(item.get<std::string>());
        }
        return folders;
    } catch (const std::exception&) {
        return {};
    }
}

// The names of the root's attributes. A root carries a few: one call reads
// them, unless there are more than the first guess holds.
std::vector<std::string> attribute_names(int readable_root) {
    // If 1024 bytes are too few, the size is queried and the list read again, repeating while it
    // keeps growing. An empty list or a failure gives no names. Names are separated by NUL bytes,
    // and the split below skips empty pieces.
    std::string names(1024, '\0');
    ssize_t size = ::flistxattr(readable_root, names.data(), names.size());
    while (size < 0 && errno == ERANGE) {
        size = ::flistxattr(readable_root, nullptr, 0);
        if (size <= 0) return {};
        names.resize(static_cast<size_t>(size));
        size = ::flistxattr(readable_root, names.data(), names.size());
    }
    if (size <= 0) return {};
    names.resize(static_cast<size_t>(size));
    std::vector<std::string> list;
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find('\0', at);
        if (end == std::string::npos) end = names.size();
        if (end > at) list.push_back(names.substr(at, end - at));
        at = end + 1;
    }
    return list;
}

uint64_t attribute_space(const std::string& name, uint64_t value_size) {
    // Each attribute is charged its name length plus its value size plus a fixed 40. For example,
    // a 20-byte name with a 100-byte value counts 160.
    return name.size() + value_size + 40;
}

// What a status shows of the root's attributes. The names are listed first
// and only those present are read: most roots lack most of them.
struct RootAttributes {
    std::optional<std::string> folders, seed, key;
    uint64_t space = 0;
};

RootAttributes read_root_attributes(int readable_root) {
    RootAttributes read;
    for (const auto& name : attribute_names(readable_root)) {
        // Only the three attributes that a status shows are read in full. For every other name,
        // value stays null.
        std::optional<std::string>* value = name == kFoldersAttribute ? &read.folders
                                            : name == kSeedAttribute  ? &read.seed
                                            : name == kEyAttribute   ? &read.key
                                                                      : nullptr;
        if (value) *value = read_text_attribute(readable_root, name.c_str());
        if (!counts_toward_root_space(name)) continue;
        // When a value was already read, its length is reused and no second call is made.
        // Otherwise the size is queried, and a failed query counts as zero value bytes.
        ssize_t size = value && *value ? static_cast<ssize_t>((*value)->size())
                                       : ::fgetxattr(readable_root, name.c_str(), nullptr, 0);
        read.space = saturating_add(read.space, attribute_space(name, static_cast<uint64_t>(std::max<ssize_t>(size, 0))));
    }
    return read;
}

}  // namespace

std::vector<std::string> read_folders_attribute(int readable_root) {
    return parse_folders(read_text_attribute(readable_root, kFoldersAttribute));
}

// Uses the same charge per attribute as read_root_attributes, but never reads a value.
uint64_t root_space(int readable_root) {
    uint64_t space = 0;
    for (const auto& name : attribute_names(readable_root)) {
        if (!counts_toward_root_space(name)) continue;
        ssize_t value = ::fgetxattr(readable_root, name.c_str(), nullptr, 0);
        space = saturating_add(space, attribute_space(name, static_cast<uint64_t>(std::max<ssize_t>(value, 0))));
    }
    return space;
}

Decision<void> check_key(const protocol::DiskRef& ref, const std::optional<std::string>& given,
                         const std::string& disk_key) {
    // A missing or empty key passes. Only a non-empty key that differs is refused, and it is
    // refused as NoDisk so the client learns that the disk it meant is gone.
    if (given && !given->empty() && *given != disk_key) return refuse(problem::NoDisk{ref.text()});
    return {};
}

Decision<void> check_size_against(uint64_t size, uint64_t others, uint64_t total) {
    // Example with a total of 8 GiB and others at 6 GiB: a 3 GiB request passes the first two
    // checks, but 9 GiB exceeds 8 GiB, so NoMemory reports 2 GiB free. When others already exceed
    // the total, it reports 0.
    if (size < kMinDiskSize) return refuse(problem::TooSmall{kMinDiskSize});
    if (size > total) return refuse(problem::TooLarge{total});
    if (saturating_add(size, others) > total)
        return refuse(problem::NoMemory{total > others ? total - others : 0});
    return {};
}

Decision<void> check_size(const Registry& registry, const Refreshed& refreshed, uint64_t size,
                          std::optional<size_t> except) {
    uint64_t others = 0;
    // Disks being made count by their requested size, and mounted disks by the size their file
    // system reports. A disk whose size cannot be read adds nothing.
    for (const DiskBeingMade& making : registry.being_made) others = saturating_add(others, making.size);
    for (const MatchedDisk& disk : refreshed.disks) {
        // except is compared with the registry index, so a resize is checked against the other
        // disks without the disk's own current size.
        if (except && disk.index == *except) continue;
        if (auto space = base::file_system_space(registry.disks[disk.index].root.get()))
            others = saturating_add(others, space->size);
    }
    return check_size_against(size, others, read_memory().total);
}

std::vector<std::string> taken_names(const Registry& registry, const std::string& parent_folder,
                                     std::vector<std::string> entries) {
    for (const DiskBeingMade& making : registry.being_made) {
        // Only disks being made whose parent folder is the same path as parent_folder add their
        // last component. A folder with no slash is skipped.
        size_t slash = making.folder.rfind('/');
        if (slash == std::string::npos) continue;
        if (same_path(making.folder.substr(0, slash), parent_folder))
            entries.push_back(disk_name_of(making.folder));
    }
    return entries;
}

protocol::Disk disk_status(const Registry& registry, const MatchedDisk& disk, uint32_t requester) {
    const DiskRecord& record = registry.disks[disk.index];
    protocol::Disk status;
    status.id = record.id;
    status.name = disk_name_of(disk.entry.mount_point);
    status.mount_point = lossy_utf8(disk.entry.mount_point);
    if (auto space = base::file_system_space(record.root.get())) {
        status.size = space->size;
        status.used = space->used;
    }
    uint32_t mode = record.mode;
    // The mode is read fresh from the root when possible, falling back to the mode recorded at
    // adoption. The write bit for others alone decides that the disk is open to all.
    if (auto st = base::sys::statx(record.root.get(), "", AT_EMPTY_PATH, STATX_MODE)) mode = st->stx_mode & 07777;
    status.access = (mode & 0002) ? protocol::Access::all : protocol::Access::me;
    status.owner = record.owner;
    status.owner_name = record.owner_name;
    // Requester 0 sees every disk as theirs.
    status.yours = requester == 0 || requester == record.owner;
    status.at_folder = record.at_folder;
    // When the root cannot be opened for reading, folders, seed, key and root space keep their
    // defaults.
    if (auto readable = open_root_for_reading(record.root.get())) {
        auto attributes = read_root_attributes(readable->get());
        status.folders = parse_folders(attributes.folders);
        if (attributes.seed) status.seed = lossy_utf8(*attributes.seed);
        status.key = lossy_utf8(attributes.key.value_or(""));
        status.root_space = attributes.space;
    }
    // The startup entry and kept-files state are filled in by the startup disks.
    return status;
}

std::vector<protocol::Disk> list_disks(Registry& registry, const Refreshed& refreshed, uint32_t requester) {
    std::vector<const MatchedDisk*> order;
    for (const MatchedDisk& disk : refreshed.disks) order.push_back(&disk);
    // Sorting by registry index makes the list follow the order in which disks were adopted or
    // made, rather than mount table order.
    std::stable_sort(order.begin(), order.end(),
                     [](const MatchedDisk* a, const MatchedDisk* b) { return a->index < b->index; });
    std::vector<protocol::Disk> disks;
    disks.reserve(order.size());
    for (const MatchedDisk* disk : order) disks.push_back(disk_status(registry, *disk, requester));
    return disks;
}

}  // namespace volimod
