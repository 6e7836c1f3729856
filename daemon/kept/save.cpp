#include "daemon/kept/save.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <thread>

#include "base/log.h"
#include "base/sys.h"
#include "daemon/disks/change_log.h"
#include "daemon/kept/change_test.h"
#include "daemon/kept/clock_watch.h"
#include "daemon/disks/descriptor_budget.h"
#include "daemon/disks/holders.h"
#include "daemon/disks/writers.h"
#include "daemon/kept/kept_copy.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace {

using Clock = std::chrono::steady_clock;

Entry* entry_with_key(Daemon& daemon, const std::string& key) {
    for (Entry& entry : daemon.entries)
        if (entry.key == key) return &entry;
    return nullptr;
}

// Writes the entries when they changed; a change made outside any request
// stays in memory when it cannot be written. Under the lock.
void store_entries(Daemon& daemon) {
    if (auto written = daemon.entries_file.write(entries_text(daemon.entries)); !written) {
        base::log_error("the startup disks cannot be saved, and keep the change until the daemon stops: {}",
                        written.error().message);
    }
}

// What a save needs of the disk and its entry, taken under the lock.
struct SaveStart {
    FoundDisk disk;
    std::optional<SaveReference> reference;
    bool mapped = false;
    uint32_t copies = 2;
    CopyOwner owner;
};

// Every owner's keys of disks that keep their files: the shares of room
// for copies follow from them.
KeptKeys kept_keys(const Daemon& daemon) {
    KeptKeys keys;
    for (const Entry& entry : daemon.entries)
        if (entry.spec.keep_files && !entry.key.empty()) keys[entry.owner].push_back(entry.key);
    return keys;
}

Decision<SaveStart> start_save(Daemon& daemon, const std::string& key, const std::string& name) {
    std::lock_guard lock(daemon.registry);
    Entry* entry = entry_with_key(daemon, key);
    if (!entry || !entry->spec.keep_files) return refuse(protocol::problem::NotKept{name});
    if (entry->on_hold) return refuse(protocol::problem::CopiesOnHold{name});
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    for (const MatchedDisk& disk : refreshed.disks) {
        auto index = entry_of_disk(daemon, disk);
        if (!index || &daemon.entries[*index] != entry) continue;
        SaveStart start{TRY(note_disk(daemon.disks, disk)), entry->reference, entry->mapped, entry->spec.copies,
                        CopyOwner{entry->owner, kept_keys(daemon), &daemon.saved_copies, &daemon.copy_room}};
        return start;
    }
    return refuse(protocol::problem::NoDisk{name});
}

timespec coarse_now() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

uint64_t real_nanoseconds() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The disk's own files, read through a mount of its file system made for
// this save alone, without what is mounted on its folders: a folder mounted
// over (by root, or by a user in a namespace of their own) hides the disk's
// files there from every other path, and saving it empty would lose them at
// the next start; the files of what is mounted there are not the disk's.
struct WholeDisk {
    base::Fd mount;  // the clone, detached: it goes when the save ends
    base::Fd root;   // its root, open for reading
};

base::Result<WholeDisk> whole_disk(int root) {
    WholeDisk whole;
    whole.mount = TRY(base::sys::open_tree(root, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    whole.root = TRY(open_root_for_reading(whole.mount.get()));
    return whole;
}

// Whether the save can be spared: the last copy's reference still holds,
// nothing maps the disk shared for writing now or did at the last copy, and
// the disk's change log saw nothing since or, where the log cannot tell, no
// time on the disk moved since. The log cannot tell while a file is open for
// writing (writes through a mapping make no event, and the close that ends
// them is heard only at the file's last close), nor when the look for such
// files could not tell: then the times decide. A look that could not tell is
// no reason to write a copy, which would rotate an earlier one away.
bool unchanged(const SaveStart& start, const ClockCheck& clock, std::optional<Writing> writing, int root,
               const std::optional<ChangeMark>& changes) {
    const auto& reference = start.reference;
    if (!reference || !reference->clock_watched || start.mapped || writing == Writing::mapped) return false;
    if (!clock.watched || clock.generation != reference->clock_generation) return false;
    const auto& then = reference->changes;
    bool same_log = then && changes && then->log == changes->log;
    // A change the log saw is a change, even one no file time shows (a write
    // through a shared mapping that ended before this look).
    if (same_log && then->seen != changes->seen) return false;
    bool log_tells = same_log && writing == Writing::none;
    if (!log_tells && changed_since(root, reference->time)) return false;
    ClockCheck again = clock_watch().check();
    return again.watched && again.generation == reference->clock_generation;
}

}  // namespace

Decision<void> save_disk_files(Daemon& daemon, const std::string& key, const std::string& name,
                               SaveWhen when) {
    // One save of a key at a time: its copies are never written twice at
    // once. Other disks' saves and ejects go on meanwhile.
    auto held = daemon.saved_copies.lock(key);
    SaveStart start = TRY(start_save(daemon, key, name));
    // The change test and the archive hold a handle for each folder level.
    auto share = descriptor_budget().take(kTreeWalkDescriptors);
    if (!share) return refuse_failed(fmt::format("its files could not be saved: {}", kTooManyOpen));

    auto root = open_root_for_reading(start.disk.root.get());
    if (!root) return refuse_failed(fmt::format("its root cannot be opened: {}", root.error().message));
    auto whole = whole_disk(start.disk.root.get());
    if (!whole) return refuse_failed(fmt::format("its root cannot be opened: {}", whole.error().message));

    ClockCheck clock = clock_watch().check();
    // Read before the save begins: a change from here on is in this copy or
    // seen by the next look, or both.
    auto changes = mark_changes(root->get());
    timespec began = coarse_now();
    uint64_t id = real_nanoseconds();
    uint64_t saved_at = began.tv_sec > 0 ? static_cast<uint64_t>(began.tv_sec) : 0;
    DiskFiles files{DiskDevice::of(static_cast<dev_t>(start.disk.device)), file_system_id(root->get())};
    std::optional<Writing> writing = writers_of(files, start.owner.owner);
    bool mapped_now = writing == Writing::mapped;

    if (when == SaveWhen::changed && unchanged(start, clock, writing, whole->root.get(), changes)) {
        std::lock_guard lock(daemon.registry);
        if (Entry* entry = entry_with_key(daemon, key)) entry->last_attempt = Clock::now();
        store_entries(daemon);
        return {};
    }

    auto written = write_kept_copy(whole->root.get(), key, start.copies, id, saved_at, kSavedFolderPath, start.owner);

    std::lock_guard lock(daemon.registry);
    Entry* entry = entry_with_key(daemon, key);
    if (entry) {
        entry->last_attempt = Clock::now();
        if (written) {
            entry->last_saved = written->saved_at;
            entry->reference = SaveReference{clock.watched, clock.generation, began, changes};
            entry->mapped = mapped_now;
            entry->save_error.reset();
        } else {
            entry->save_error = written.error().message;
        }
    }
    store_entries(daemon);
    if (!written) return refuse_failed(written.error().message);
    return {};
}

void save_due_disks(Daemon& daemon, SavePass pass) {
    struct Due {
        std::string key, name;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(daemon.registry);
        auto now = Clock::now();
        for (const Entry& entry : daemon.entries) {
            if (!entry.spec.keep_files) continue;
            if (pass == SavePass::due_by_interval) {
                uint32_t minutes = save_minutes_of(daemon.intervals, entry.owner);
                if (minutes == 0) continue;
                if (entry.last_attempt && now - *entry.last_attempt < std::chrono::minutes(minutes)) continue;
            }
            due.push_back({entry.key, entry.spec.name});
        }
    }
    for (const Due& disk : due) {
        auto saved = save_disk_files(daemon, disk.key, disk.name, SaveWhen::changed);
        if (saved) continue;
        const protocol::Problem& problem = saved.error();
        if (std::holds_alternative<protocol::problem::NoDisk>(problem) ||
            std::holds_alternative<protocol::problem::NotKept>(problem) ||
            std::holds_alternative<protocol::problem::CopiesOnHold>(problem))
            continue;
        base::log_error("the files of {} could not be saved: {}", disk.name, protocol::message_of(problem));
    }
}

void run_saving_timer(Daemon& daemon) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        save_due_disks(daemon, SavePass::due_by_interval);
    }
}

Decision<protocol::Disk> save_request(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref) {
    std::string key, name;
    uint64_t id = 0, device = 0;
    {
        std::lock_guard lock(daemon.registry);
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        const MatchedDisk* disk = TRY(find_disk(daemon.disks, refreshed, requester, ref));
        name = disk_name_of(disk->entry.mount_point);
        auto index = entry_of_disk(daemon, *disk);
        if (!index || !daemon.entries[*index].spec.keep_files) return refuse(protocol::problem::NotKept{name});
        key = daemon.entries[*index].key;
        id = daemon.disks.disks[disk->index].id;
        device = daemon.disks.disks[disk->index].device;
    }
    TRY(save_disk_files(daemon, key, name, SaveWhen::always));
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    const MatchedDisk* disk = TRY(refind_disk(daemon.disks, refreshed, requester, id, device));
    return status_of(daemon, *disk, requester);
}

}  // namespace volimod
