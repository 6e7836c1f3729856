/*
 * Keeps the startup entries in step with mounted disks and with requests. It finds an entry by
 * disk, name, place or ID, adds one from a mounted disk, lists a user's entries, and sets save
 * intervals. The helpers in the first part expect the caller to hold daemon.registry; the request
 * and start-up functions take the lock themselves. A change to daemon.entries is written to
 * "startup.json" at once and, in most paths, undone when the write fails. A mounted disk is
 * matched to its entry through entry_of, and the first matching entry wins.
 */
#include "daemon/startup/startup_disks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/xattr.h>

#include "base/ascii.h"
#include "base/log.h"
#include "daemon/disks/home_rules.h"
#include "daemon/disks/make.h"
#include "daemon/disks/places.h"
#include "daemon/support/user_names.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;
namespace request = protocol::request;

std::optional<protocol::Kept> kept_of(const Entry& entry) {
    // Only entries that keep their files report kept details; the others report none.
    if (!entry.spec.keep_files) return std::nullopt;
    return protocol::Kept{entry.spec.copies, entry.last_saved, entry.on_hold, entry.save_error};
}

// A decimal reference that is the ID of a currently listed disk is taken as that disk, before any
// entry name is tried.
bool is_decimal_id_of_a_disk(const Registry& registry, const Refreshed& refreshed, const std::string& text) {
    auto number = parse_decimal(text);
    if (!number) return false;
    for (const MatchedDisk& disk : refreshed.disks)
        if (registry.disks[disk.index].id == *number) return true;
    return false;
}

Decision<size_t> entry_of_found_disk(const Daemon& daemon, const MatchedDisk& disk) {
    if (auto index = entry_of_disk(daemon, disk)) return *index;
    return refuse(problem::NoStartupDisk{disk_name_of(disk.entry.mount_point)});
}

Decision<void> write_key_to_root(int root, const std::string& key) {
    auto readable = open_root_for_reading(root);
    if (!readable) return refuse_failed(readable.error().message);
    // Stores the key as an extended attribute named kEyAttribute on the disk's root; flags 0
    // create the attribute or replace it.
    if (::fsetxattr(readable->get(), kEyAttribute, key.data(), key.size(), 0) < 0)
        return refuse_failed(base::system_error_text(errno));
    return {};
}

// The entry a mounted disk would have, from the disk's own settings.
Entry entry_from_disk(const protocol::Disk& status, const std::string& key) {
    Entry entry;
    entry.owner = status.owner;
    entry.key = key;
    entry.spec.name = status.name;
    entry.spec.size = status.size;
    entry.spec.access = status.access;
    // Only a disk at a chosen folder keeps its mount point as the entry's folder; the others are
    // placed by the place_of rules. A newly added entry never keeps files.
    if (status.at_folder) entry.spec.folder = status.mount_point;
    entry.spec.folders = status.folders;
    entry.spec.seed = status.seed;
    entry.spec.keep_files = false;
    return entry;
}


}  // namespace

// ----- under the registry lock

base::Result<void> write_entries(Daemon& daemon) { return daemon.entries_file.write(entries_text(daemon.entries)); }

// The caller passes a copy of the entries from before its change; a failed write restores that
// copy, so memory and file agree.
Decision<void> save_entries_or_undo(Daemon& daemon, std::vector<Entry> before) {
    if (auto written = write_entries(daemon); !written) {
        daemon.entries = std::move(before);
        return refuse_failed(fmt::format("the startup disks cannot be saved: {}", written.error().message));
    }
    return {};
}

// Used for a change that stays in memory even when it cannot be written: the write failure is
// joined to the message of the original problem.
protocol::Problem with_save_of_entries(Daemon& daemon, protocol::Problem problem) {
    if (auto written = write_entries(daemon); !written)
        return problem::Failed{fmt::format("{}; the startup disks keep the change, as they cannot be saved: {}",
                                           protocol::message_of(problem), written.error().message)};
    return problem;
}

DiskPlace place_of_disk(const Registry& registry, const MatchedDisk& disk) {
    const DiskRecord& record = registry.disks[disk.index];
    return DiskPlace{record.owner, record.at_folder, disk.entry.mount_point};
}

std::optional<size_t> entry_of_disk(const Daemon& daemon, const MatchedDisk& disk) {
    return entry_of(daemon.entries, place_of_disk(daemon.disks, disk), media_root());
}

// Matches by trimmed, case-insensitive name, or by place when the text is an absolute path. Only
// the requester's entries are searched, except that root (0) falls back to every user's entries
// when none of its own match.
std::vector<size_t> entries_named(const Daemon& daemon, uint32_t requester, const std::string& text) {
    std::string_view wanted = trim_unicode(text);
    std::string media = media_root();
    enum class Whose { requesters, anyones };
    auto look = [&](Whose whose) {
        std::vector<size_t> found;
        for (size_t i = 0; i < daemon.entries.size(); ++i) {
            const Entry& entry = daemon.entries[i];
            if (whose == Whose::requesters && entry.owner != requester) continue;
            bool by_name = base::equal_ignoring_ascii_case(trim_unicode(entry.spec.name), wanted);
            bool by_place = text.starts_with('/') &&
                            same_path(place_of(entry, look_up_user_name(entry.owner), media), text);
            if (by_name || by_place) found.push_back(i);
        }
        return found;
    };
    auto found = look(Whose::requesters);
    if (found.empty() && requester == 0) found = look(Whose::anyones);
    return found;
}

bool disk_of_entry_mounted(const Daemon& daemon, const Refreshed& refreshed, size_t index) {
    for (const MatchedDisk& disk : refreshed.disks)
        if (entry_of_disk(daemon, disk) == index) return true;
    return false;
}

void mark_startup(const Daemon& daemon, protocol::Disk& disk) {
    auto index = entry_of(daemon.entries, DiskPlace{disk.owner, disk.at_folder, disk.mount_point}, media_root());
    disk.startup = index.has_value();
    // kept is filled from the entry even when another user's disk is shown; build_status clears it
    // for such a listing.
    disk.kept = index ? kept_of(daemon.entries[*index]) : std::nullopt;
}

protocol::Disk status_of(const Daemon& daemon, const MatchedDisk& disk, uint32_t requester) {
    protocol::Disk status = disk_status(daemon.disks, disk, requester);
    mark_startup(daemon, status);
    return status;
}

// Three routes. A reference that is not text, or decimal text naming a mounted disk's ID, goes
// through find_disk. Other text tries entry names first. When no entry is named, find_disk runs
// again and its NoDisk becomes NoStartupDisk.
Decision<size_t> entry_by_ref(Daemon& daemon, const Refreshed& refreshed, uint32_t requester,
                              const protocol::DiskRef& ref, const std::optional<std::string>& key) {
    size_t index = TRY([&]() -> Decision<size_t> {
        const auto* text = std::get_if<std::string>(&ref.value);
        if (!text || is_decimal_id_of_a_disk(daemon.disks, refreshed, *text)) {
            const MatchedDisk* disk = TRY(find_disk(daemon.disks, refreshed, requester, ref));
            return entry_of_found_disk(daemon, *disk);
        }
        auto named = entries_named(daemon, requester, *text);
        if (named.size() == 1) return named.front();
        if (named.size() > 1) return refuse(problem::Ambiguous{ref.text()});
        auto disk = find_disk(daemon.disks, refreshed, requester, ref);
        if (!disk) {
            if (std::holds_alternative<problem::NoDisk>(disk.error())) return refuse(problem::NoStartupDisk{ref.text()});
            return std::unexpected(disk.error());
        }
        return entry_of_found_disk(daemon, **disk);
    }());
    // An empty key counts as no key. A key that does not match is answered as no startup disk.
    if (key && !key->empty() && *key != daemon.entries[index].key) return refuse(problem::NoStartupDisk{ref.text()});
    // Root may reach any user's entry; anyone else only their own.
    if (requester != 0 && daemon.entries[index].owner != requester) return refuse(problem::NotYours{});
    return index;
}

// The key of the entry a request names, looked up for its copies' lock: the
// lock is taken before the registry's, so the entry is found again under
// both and must still have this key.
Decision<std::string> entry_key_by_ref(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref,
                                       const std::optional<std::string>& key) {
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    size_t index = TRY(entry_by_ref(daemon, refreshed, requester, ref, key));
    return daemon.entries[index].key;
}

Decision<void> add_entry_of_disk(Daemon& daemon, const MatchedDisk& disk) {
    // Adding is idempotent: a disk that already has an entry succeeds with nothing changed.
    if (entry_of_disk(daemon, disk)) return {};
    const DiskRecord& record = daemon.disks.disks[disk.index];
    // The limit of 64 is counted for the disk's owner, not for the requester.
    if (entries_of(daemon.entries, record.owner) >= kMaxEntriesPerUser)
        return refuse(problem::TooManyDisks{kMaxEntriesPerUser});
    protocol::Disk status = disk_status(daemon.disks, disk, record.owner);
    // The folder is checked only for a disk mounted at a chosen folder.
    if (status.at_folder) TRY(check_open_disk_folder(status.mount_point, status.access, record.owner));
    std::string key = status.key;
    // A disk without a key gets a new one, written on its root before the entry is made, so disk
    // and entry share it. The key stays on the disk even when check_conflicts then refuses.
    if (key.empty()) {
        key = new_disk_key();
        TRY(write_key_to_root(record.root.get(), key));
    }
    Entry entry = entry_from_disk(status, key);
    TRY(check_conflicts(daemon.entries, entry, std::nullopt));
    std::vector<Entry> before = daemon.entries;
    daemon.entries.push_back(std::move(entry));
    return save_entries_or_undo(daemon, std::move(before));
}

std::vector<protocol::StartupDisk> startup_list(const Daemon& daemon, const Refreshed& refreshed, uint32_t requester,
                                                const std::string& requester_name) {
    // Marks the mounted entries in one pass over the disks, so that each entry needs no pass of
    // its own.
    std::vector<bool> mounted(daemon.entries.size(), false);
    for (const MatchedDisk& disk : refreshed.disks)
        if (auto index = entry_of_disk(daemon, disk)) mounted[*index] = true;
    std::string media = media_root();
    std::vector<protocol::StartupDisk> list;
    for (size_t i = 0; i < daemon.entries.size(); ++i) {
        const Entry& entry = daemon.entries[i];
        if (entry.owner != requester) continue;
        protocol::StartupDisk item;
        item.spec = entry.spec;
        item.mounted = mounted[i];
        // A key in use means that the disk is being made or is getting its files back.
        item.making = daemon.keys_in_use.contains(entry.key);
        // requester_name fits every listed item, because only the requester's own entries are
        // listed.
        item.mount_point = place_of(entry, requester_name, media);
        item.key = entry.key;
        item.kept = kept_of(entry);
        list.push_back(std::move(item));
    }
    return list;
}

// ----- requests

protocol::Disk with_startup(Daemon& daemon, protocol::Disk disk) {
    std::lock_guard lock(daemon.registry);
    mark_startup(daemon, disk);
    return disk;
}

Decision<protocol::Disk> add_startup(Daemon& daemon, const request::StartupAdd& request, uint32_t requester) {
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    const MatchedDisk* disk = TRY(find_disk(daemon.disks, refreshed, requester, request.disk));
    TRY(add_entry_of_disk(daemon, *disk));
    return status_of(daemon, *disk, requester);
}

Decision<void> set_save_interval(Daemon& daemon, uint32_t requester, uint32_t minutes) {
    std::lock_guard lock(daemon.registry);
    if (!allowed_save_minutes(minutes)) return refuse(problem::SaveInterval{minutes});
    Intervals changed = with_save_minutes(daemon.intervals, requester, minutes);
    // The file is written first, and memory changes only once the write succeeds, so the two never
    // disagree.
    if (auto written = daemon.intervals_file.write(intervals_text(changed)); !written)
        return refuse_failed(fmt::format("how often files are saved cannot be kept: {}", written.error().message));
    daemon.intervals = std::move(changed);
    return {};
}

// ----- start-up

void load_startup_state(Daemon& daemon) {
    std::lock_guard lock(daemon.registry);
    // Both files are loaded under the registry lock, before any request can read the intervals or
    // entries.
    daemon.intervals = load_intervals(daemon.intervals_file);
    LoadedEntries loaded = load_entries(daemon.entries_file);
    daemon.entries = std::move(loaded.entries);
    // A failure leaves the keys in memory only; the next change writes them.
    if (loaded.keys_added) (void)write_entries(daemon);
}

}  // namespace volimod
