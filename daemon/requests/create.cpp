#include "daemon/requests/create.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/xattr.h>

#include "base/sys.h"
#include "daemon/disks/descriptor_budget.h"
#include "daemon/disks/make.h"
#include "daemon/disks/places.h"
#include "daemon/kept/bring_back.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;

// How one making goes: a plain create, a create that adds its entry, or
// the making of an entry's disk with the entry's key.
struct Making {
    bool startup = false;
    bool free_name = false;
    std::optional<std::string> entry_key;
    // The saved copy the disk gets back, for an entry that keeps its files.
    std::optional<CopyInfo> copy;
    // The making of the startup disks as the daemon starts, which no request waits for.
    bool at_start = false;
};

// What admission changed in the entries, to be undone when the making fails.
struct EntryChange {
    bool changed = false;
    std::string key;
    std::optional<Entry> replaced;
};

// Under the lock, after admit_making: the entry of the disk being made.
Decision<EntryChange> settle_entry(Daemon& daemon, const PreparedMaking& prepared, AdmittedMaking& admitted,
                                   const protocol::DiskSpec& spec, const Making& making) {
    EntryChange change;
    if (making.entry_key) return change;
    DiskPlace place{prepared.owner.uid, prepared.at_folder, admitted.folder};
    auto existing = entry_of(daemon.entries, place, media_root());
    if (existing && daemon.entries[*existing].spec.keep_files && !making.startup)
        return refuse(problem::StartupDiskKept{admitted.name});
    if (existing) admitted.key = daemon.entries[*existing].key;
    if (!making.startup) return change;

    Entry entry;
    if (existing) entry = daemon.entries[*existing];
    entry.owner = prepared.owner.uid;
    if (entry.key.empty()) entry.key = admitted.key;
    entry.spec = spec;
    entry.spec.name = admitted.name;
    entry.spec.folders = prepared.folders;
    entry.spec.seed = prepared.seed;
    if (!existing && entries_of(daemon.entries, entry.owner) >= kMaxEntriesPerUser)
        return refuse(problem::TooManyDisks{kMaxEntriesPerUser});
    TRY(check_conflicts(daemon.entries, entry, existing));
    std::vector<Entry> before = daemon.entries;
    if (existing) {
        change.replaced = daemon.entries[*existing];
        daemon.entries[*existing] = entry;
    } else {
        daemon.entries.push_back(entry);
    }
    TRY(save_entries_or_undo(daemon, std::move(before)));
    admitted.key = entry.key;
    change.changed = true;
    change.key = entry.key;
    return change;
}

// Under the lock: takes back what admission did to the entries.
protocol::Problem undo_entry(Daemon& daemon, const EntryChange& change, protocol::Problem problem) {
    if (!change.changed) return problem;
    auto index = std::find_if(daemon.entries.begin(), daemon.entries.end(),
                              [&](const Entry& e) { return e.key == change.key; });
    if (index != daemon.entries.end()) {
        if (change.replaced) *index = *change.replaced;
        else daemon.entries.erase(index);
    }
    return with_save_of_entries(daemon, std::move(problem));
}

// For a create with startup that replaced an entry keeping its files: the
// copy the disk gets back, as the making at start would give it. Made empty
// instead, its first saves would soon rotate the kept files away.
base::Result<std::optional<CopyInfo>> copy_for_replaced(const Daemon& daemon, const EntryChange& change,
                                                        const protocol::DiskSpec& spec, const Making& making) {
    if (making.copy || !change.replaced || !change.replaced->spec.keep_files || !spec.keep_files)
        return std::nullopt;
    auto entry = std::find_if(daemon.entries.begin(), daemon.entries.end(),
                              [&](const Entry& e) { return e.key == change.key; });
    if (entry == daemon.entries.end()) return std::nullopt;
    return copy_to_bring_back(*entry);
}

// Names a new disk cannot take besides the folder's own entries: other
// users' startup disks open to all, and with a free name the requester's own.
void add_startup_names(const Daemon& daemon, PreparedMaking& prepared, bool free_name) {
    if (prepared.at_folder) return;
    for (const Entry& entry : daemon.entries) {
        bool shared = prepared.access == protocol::Access::all && entry.owner != prepared.owner.uid &&
                      entry.spec.access == protocol::Access::all && !entry.spec.folder;
        bool own = free_name && entry.owner == prepared.owner.uid;
        if (shared || own) prepared.startup_names.push_back(entry.spec.name);
    }
}

// How admission under the lock ended: the disk may be made, or a copy found
// for it asks for a larger disk than was admitted, and the making starts
// over with that copy.
enum class Admission { admitted, start_over_with_copy };

// What a making holds from its admission on.
struct Admitted {
    Admission outcome = Admission::admitted;
    protocol::DiskSpec spec;
    PreparedMaking prepared;
    AdmittedMaking admitted;
    EntryChange change;
    MakeOptions options;
    std::optional<CopyInfo> start_over_with;
};

Decision<Admitted> admit_one(Daemon& daemon, const protocol::DiskSpec& asked, uint32_t owner, const Making& making) {
    Admitted a;
    // A copy comes back onto a disk at least as large as the one it was saved from.
    a.spec = asked;
    if (making.copy) a.spec.size = std::max(a.spec.size, making.copy->copy.disk_size);
    a.prepared = TRY(prepare_making(a.spec, owner, making.copy ? Seed::left_alone : Seed::looked_at));
    std::lock_guard lock(daemon.registry);
    add_startup_names(daemon, a.prepared, making.free_name);
    a.options.key = making.entry_key;
    a.admitted = TRY(admit_making(daemon.disks, a.prepared, making.free_name, a.options));
    auto settled = settle_entry(daemon, a.prepared, a.admitted, a.spec, making);
    if (!settled) {
        drop_being_made(daemon.disks, a.admitted.ticket);
        return std::unexpected(settled.error());
    }
    a.change = std::move(*settled);
    auto copy = copy_for_replaced(daemon, a.change, a.spec, making);
    if (copy && !*copy) return a;
    drop_being_made(daemon.disks, a.admitted.ticket);
    protocol::Problem undone = undo_entry(daemon, a.change, problem::Failed{copy ? "" : copy.error().message});
    if (!copy) return refuse(std::move(undone));
    a.outcome = Admission::start_over_with_copy;
    a.start_over_with = std::move(**copy);
    return a;
}

// A disk made, filled and attached, with how its filling went.
struct MadeDisk {
    DiskRecord record;
    std::optional<std::string> seed_problem;
    std::optional<BroughtBack> brought_back;
};

// Makes the disk's file system, fills it while detached (with `copy` brought
// back, or with its folders and seed) and attaches it at `folder`.
Decision<MadeDisk> make_filled(const Admitted& a, const std::optional<CopyInfo>& copy, int folder) {
    // Bringing files back holds a handle for each folder level: without
    // enough of them the disk is not made, rather than made with half its
    // files and its copies on hold.
    std::optional<DescriptorBudget::Share> share =
        copy ? descriptor_budget().take(kTreeWalkDescriptors) : std::nullopt;
    if (copy && !share) return refuse_failed(fmt::format("its saved files cannot be brought back now: {}", kTooManyOpen));
    DetachedDisk disk = TRY(make_detached(a.prepared, a.admitted));
    MadeDisk made;
    if (copy) made.brought_back = bring_back(copy->name, disk.root.get(), a.prepared);
    else made.seed_problem = TRY(fill_from_seed(a.prepared, disk.root.get()));
    made.record = TRY(attach_disk(std::move(disk), a.prepared, folder));
    return made;
}

// The disk admitted is made and filled without the lock, then recorded.
Decision<protocol::Disk> fill_and_record(Daemon& daemon, const Admitted& a, const Making& making, uint32_t owner) {
    const PreparedMaking& prepared = a.prepared;
    const AdmittedMaking& admitted = a.admitted;
    const protocol::DiskSpec& spec = a.spec;
    const EntryChange& change = a.change;
    bool folder_made = false;
    auto made = [&]() -> Decision<MadeDisk> {
        if (prepared.at_folder) return make_filled(a, making.copy, prepared.place.get());
        base::Fd folder = TRY(make_disk_folder(prepared.place.get(), admitted.name));
        folder_made = true;
        return make_filled(a, making.copy, folder.get());
    }();
    std::optional<base::Error> unsaved;
    if (made && made->brought_back)
        unsaved = settle_bring_back(daemon, admitted.key, admitted.name, *making.copy, *made->brought_back, spec.size,
                                    !making.at_start);

    std::lock_guard lock(daemon.registry);
    Registry& registry = daemon.disks;
    std::optional<std::string> noted_seed = prepared.seed;
    for (const DiskBeingMade& being : registry.being_made)
        if (being.ticket == admitted.ticket) noted_seed = being.seed;
    drop_being_made(registry, admitted.ticket);
    if (!made) {
        if (folder_made) (void)base::sys::unlinkat(prepared.place.get(), admitted.name.c_str(), AT_REMOVEDIR);
        return std::unexpected(undo_entry(daemon, change, std::move(made.error())));
    }
    // A rename while the disk was made may have moved the seed it names.
    if (noted_seed != prepared.seed && noted_seed) {
        if (auto readable = open_root_for_reading(made->record.root.get()))
            (void)::fsetxattr(readable->get(), kSeedAttribute, noted_seed->data(), noted_seed->size(), 0);
    }
    uint64_t mount_id = made->record.mount_id;
    uint64_t id = made->record.id;
    registry.disks.push_back(std::move(made->record));
    Refreshed refreshed = TRY(refresh_disks(registry));
    const MatchedDisk* disk = disk_with_mount_id(refreshed, mount_id);
    if (!disk) return refuse(problem::NoDisk{std::to_string(id)});
    // The disk stays with the files that came back; the request is told
    // that their return is not kept.
    if (unsaved) return refuse_failed(fmt::format("the startup disks cannot be saved: {}", unsaved->message));
    protocol::Disk status = disk_status(registry, *disk, owner);
    status.seed_problem = made->seed_problem;
    mark_startup(daemon, status);
    return status;
}

Decision<protocol::Disk> make_one(Daemon& daemon, const protocol::DiskSpec& asked, uint32_t owner, Making making) {
    Admitted admission = TRY(admit_one(daemon, asked, owner, making));
    while (admission.outcome == Admission::start_over_with_copy) {
        making = Making{making.startup, making.free_name, std::nullopt, std::move(admission.start_over_with)};
        admission = TRY(admit_one(daemon, asked, owner, making));
    }
    return fill_and_record(daemon, admission, making, owner);
}

}  // namespace

Decision<protocol::Disk> make_from_entry(Daemon& daemon, const Entry& entry, std::optional<CopyInfo> copy,
                                         Waiting waiting) {
    if (!copy) {
        auto newest = copy_to_bring_back(entry);
        if (!newest) return refuse_failed(newest.error().message);
        copy = std::move(*newest);
    }
    return make_one(daemon, entry.spec, entry.owner, Making{false, false, entry.key, std::move(copy), waiting == Waiting::no_one});
}

Decision<protocol::Disk> create_disk(Daemon& daemon, const protocol::request::Create& request, uint32_t requester) {
    TRY(check_create_request(request));
    return make_one(daemon, request.spec, requester, Making{request.startup, request.free_name, std::nullopt});
}

}  // namespace volimod
