#include "daemon/startup/startup_disks.h"

#include <condition_variable>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/xattr.h>

#include "base/ascii.h"
#include "base/log.h"
#include "daemon/kept/copies.h"
#include "daemon/disks/home_rules.h"
#include "daemon/disks/create.h"
#include "daemon/disks/make.h"
#include "daemon/disks/places.h"
#include "daemon/support/thread.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;
namespace request = protocol::request;

std::string name_of_user(uint32_t uid) {
    if (auto user = look_up_user(uid)) return user->name;
    return std::to_string(uid);
}

std::optional<protocol::Kept> kept_of(const Entry& entry) {
    if (!entry.spec.keep_files) return std::nullopt;
    return protocol::Kept{entry.spec.copies, entry.last_saved, entry.on_hold, entry.save_error};
}

bool is_decimal_id_of_a_disk(const Registry& registry, const Refreshed& refreshed, const std::string& text) {
    auto number = parse_decimal(text);
    if (!number) return false;
    for (const MatchedDisk& disk : refreshed.disks)
        if (registry.disks[disk.index].id == *number) return true;
    return false;
}

// The entries of `requester` named by the text (trimmed, ASCII case
// ignored) or placed at it. Root, finding none of its own, looks at all.
std::vector<size_t> entries_named(const Daemon& daemon, uint32_t requester, const std::string& text) {
    std::string_view wanted = trim_unicode(text);
    std::string media = media_root();
    auto look = [&](bool own_only) {
        std::vector<size_t> found;
        for (size_t i = 0; i < daemon.entries.size(); ++i) {
            const Entry& entry = daemon.entries[i];
            if (own_only && entry.owner != requester) continue;
            bool by_name = base::equal_ignoring_ascii_case(trim_unicode(entry.spec.name), wanted);
            bool by_place = text.starts_with('/') &&
                            same_path(place_of(entry, name_of_user(entry.owner), media), text);
            if (by_name || by_place) found.push_back(i);
        }
        return found;
    };
    auto found = look(true);
    if (found.empty() && requester == 0) found = look(false);
    return found;
}

Decision<size_t> entry_of_found_disk(const Daemon& daemon, const MatchedDisk& disk) {
    if (auto index = entry_of_disk(daemon, disk)) return *index;
    return refuse(problem::NoStartupDisk{disk_name_of(disk.entry.mount_point)});
}

bool disk_of_entry_mounted(const Daemon& daemon, const Refreshed& refreshed, size_t index) {
    for (const MatchedDisk& disk : refreshed.disks)
        if (entry_of_disk(daemon, disk) == index) return true;
    return false;
}

Decision<void> write_key_to_root(int root, const std::string& key) {
    auto readable = open_root_for_reading(root);
    if (!readable) return refuse_failed(readable.error().message);
    if (::fsetxattr(readable->get(), key_attribute, key.data(), key.size(), 0) < 0)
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
    if (status.at_folder) entry.spec.folder = status.mount_point;
    entry.spec.folders = status.folders;
    entry.spec.seed = status.seed;
    entry.spec.keep_files = false;
    return entry;
}


}  // namespace

// ----- under the registry lock

base::Result<void> write_entries(Daemon& daemon) { return daemon.entries_file.write(entries_text(daemon.entries)); }

Decision<void> save_entries_or_undo(Daemon& daemon, std::vector<Entry> before) {
    if (auto written = write_entries(daemon); !written) {
        daemon.entries = std::move(before);
        return refuse_failed(fmt::format("the startup disks cannot be saved: {}", written.error().message));
    }
    return {};
}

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

void mark_startup(const Daemon& daemon, protocol::Disk& disk) {
    auto index = entry_of(daemon.entries, DiskPlace{disk.owner, disk.at_folder, disk.mount_point}, media_root());
    disk.startup = index.has_value();
    disk.kept = index ? kept_of(daemon.entries[*index]) : std::nullopt;
}

protocol::Disk status_of(const Daemon& daemon, const MatchedDisk& disk, uint32_t requester) {
    protocol::Disk status = disk_status(daemon.disks, disk, requester);
    mark_startup(daemon, status);
    return status;
}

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
    if (key && !key->empty() && *key != daemon.entries[index].key) return refuse(problem::NoStartupDisk{ref.text()});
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
    if (entry_of_disk(daemon, disk)) return {};
    const DiskRecord& record = daemon.disks.disks[disk.index];
    if (entries_of(daemon.entries, record.owner) >= max_entries_per_user)
        return refuse(problem::TooManyDisks{max_entries_per_user});
    protocol::Disk status = disk_status(daemon.disks, disk, record.owner);
    if (status.at_folder) TRY(check_open_disk_folder(status.mount_point, status.access, record.owner));
    std::string key = status.key;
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
        item.making = daemon.keys_in_use.contains(entry.key);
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

Decision<void> forget_entry(Daemon& daemon, const std::string& key, const std::string& name) {
    {
        std::lock_guard lock(daemon.registry);
        auto found = std::find_if(daemon.entries.begin(), daemon.entries.end(),
                                  [&](const Entry& e) { return e.key == key; });
        if (found == daemon.entries.end()) return refuse(problem::NoStartupDisk{name});
        std::vector<Entry> before = daemon.entries;
        daemon.entries.erase(found);
        TRY(save_entries_or_undo(daemon, std::move(before)));
    }
    // Copies are named by the key; an entry without one never had any.
    if (!key.empty()) forget_copies(saved_folder_path, key);
    return {};
}

Decision<void> remove_startup(Daemon& daemon, const protocol::DiskRef& ref, const std::optional<std::string>& key,
                              uint32_t requester, IfCopies if_copies) {
    for (;;) {
        auto held = daemon.saved_copies.lock(TRY(entry_key_by_ref(daemon, requester, ref, key)));
        std::string entry_key, name;
        {
            std::lock_guard lock(daemon.registry);
            Refreshed refreshed = TRY(refresh_disks(daemon.disks));
            size_t index = TRY(entry_by_ref(daemon, refreshed, requester, ref, key));
            entry_key = daemon.entries[index].key;
            if (entry_key != held.key()) continue;  // another entry meanwhile: its key is needed
            name = daemon.entries[index].spec.name;
            if (if_copies == IfCopies::refuse && !entry_key.empty()) {
                auto copies = list_copies(saved_folder_path, entry_key);
                if (!copies)
                    return refuse_failed(fmt::format("its saved copies cannot be listed: {}", copies.error().message));
                if (!copies->empty()) return refuse(problem::HasCopies{name});
            }
        }
        return forget_entry(daemon, entry_key, name);
    }
}

Decision<void> remove_startup_if_idle(Daemon& daemon, const request::StartupRemoveIfIdle& request, uint32_t requester) {
    auto held = daemon.saved_copies.lock(request.key);
    std::string name;
    {
        std::lock_guard lock(daemon.registry);
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        std::optional<size_t> index;
        for (size_t i = 0; i < daemon.entries.size() && !index; ++i)
            if (daemon.entries[i].key == request.key && !request.key.empty() &&
                (requester == 0 || daemon.entries[i].owner == requester))
                index = i;
        if (!index) return refuse(problem::NoStartupDisk{request.disk.text()});
        name = daemon.entries[*index].spec.name;
        if (disk_of_entry_mounted(daemon, refreshed, *index)) return refuse(problem::StartupDiskThere{name});
        if (daemon.keys_in_use.contains(request.key)) return refuse(problem::BeingMade{name});
    }
    return forget_entry(daemon, request.key, name);
}

Decision<protocol::Disk> create_from_startup(Daemon& daemon, const request::StartupCreate& request, uint32_t requester) {
    Entry entry;
    {
        std::lock_guard lock(daemon.registry);
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        auto named = entries_named(daemon, requester, request.disk.text());
        if (named.empty()) return refuse(problem::NoStartupDisk{request.disk.text()});
        if (named.size() > 1) return refuse(problem::Ambiguous{request.disk.text()});
        entry = daemon.entries[named.front()];
        if (disk_of_entry_mounted(daemon, refreshed, named.front()))
            return refuse(problem::StartupDiskThere{entry.spec.name});
        if (daemon.keys_in_use.contains(entry.key)) return refuse(problem::BeingMade{entry.spec.name});
        daemon.keys_in_use.add(entry.key);
    }
    KeysInUse& keys = daemon.keys_in_use;
    auto made = make_from_entry(daemon, entry);
    keys.remove(entry.key);
    return made;
}

Decision<void> set_save_interval(Daemon& daemon, uint32_t requester, uint32_t minutes) {
    std::lock_guard lock(daemon.registry);
    if (!allowed_save_minutes(minutes)) return refuse(problem::SaveInterval{minutes});
    Intervals changed = with_save_minutes(daemon.intervals, requester, minutes);
    if (auto written = daemon.intervals_file.write(intervals_text(changed)); !written)
        return refuse_failed(fmt::format("how often files are saved cannot be kept: {}", written.error().message));
    daemon.intervals = std::move(changed);
    return {};
}

// ----- start-up

void load_startup_state(Daemon& daemon) {
    std::lock_guard lock(daemon.registry);
    daemon.intervals = load_intervals(daemon.intervals_file);
    LoadedEntries loaded = load_entries(daemon.entries_file);
    daemon.entries = std::move(loaded.entries);
    // A failure leaves the keys in memory only; the next change writes them.
    if (loaded.keys_added) (void)write_entries(daemon);
}


namespace {

// Where the family threads report; shared with threads that outlive the wait.
struct FamilyReports {
    std::mutex mutex;
    std::condition_variable done;
    size_t finished = 0;
};

void make_entry_at_start(Daemon& daemon, const Entry& entry) {
    auto made = make_from_entry(daemon, entry, std::nullopt, Waiting::no_one);
    if (made) {
        base::log_info("made the startup disk {} of {} at {}", entry.spec.name, name_of_user(entry.owner),
                       made->mount_point);
        if (made->seed_problem) base::log_warning("{}: {}", entry.spec.name, *made->seed_problem);
    } else {
        base::log_error("the startup disk {} of the user {} cannot be made: {}", entry.spec.name, entry.owner,
                        protocol::message_of(made.error()));
    }
}

}  // namespace

void make_families(Daemon& daemon, unsigned wait_seconds) {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(daemon.registry);
        // A disk still mounted from the daemon's last run is there already.
        if (auto refreshed = refresh_disks(daemon.disks)) {
            for (size_t i = 0; i < daemon.entries.size(); ++i)
                if (!disk_of_entry_mounted(daemon, *refreshed, i)) entries.push_back(daemon.entries[i]);
        } else {
            entries = daemon.entries;
        }
        for (const Entry& entry : entries) daemon.keys_in_use.add(entry.key);
    }
    std::string media = media_root();
    std::vector<Placed> placed;
    for (const Entry& entry : entries) {
        auto user = look_up_user(entry.owner);
        std::string owner = user ? user->name : std::to_string(entry.owner);
        placed.push_back(Placed{place_of(entry, owner, media), entry.spec.seed, user.has_value()});
    }
    auto families = families_of(placed);
    auto reports = std::make_shared<FamilyReports>();
    size_t started = 0;
    for (auto& family : families) {
        std::vector<Entry> members;
        for (size_t index : family) members.push_back(entries[index]);
        auto body = [&daemon, reports, members] {
            for (const Entry& entry : members) {
                make_entry_at_start(daemon, entry);
                daemon.keys_in_use.remove(entry.key);
            }
            std::lock_guard lock(reports->mutex);
            ++reports->finished;
            reports->done.notify_all();
        };
        if (auto thread = start_thread(body); !thread) {
            base::log_warning("a thread cannot be made: {}", thread.error().message);
            body();  // made here rather than not at all
        }
        ++started;
    }
    std::unique_lock lock(reports->mutex);
    reports->done.wait_for(lock, std::chrono::seconds(wait_seconds), [&] { return reports->finished >= started; });
    if (reports->finished < started)
        base::log_warning("{} of {} families of startup disks are still being made; each disk is kept once it is",
                          started - reports->finished, started);
}

}  // namespace volimod
