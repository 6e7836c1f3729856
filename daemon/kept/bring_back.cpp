/*
 * Decides which saved copy a startup disk gets back, restores it, and records the outcome in its
 * entry. It also serves the copies and keep-current requests. copy_to_bring_back or find_copy
 * picks a CopyInfo from the listed copies; bring_back restores it onto the disk and takes the new
 * reference; settle_bring_back writes the outcome into the matching entries. daemon.entries and
 * entries_file are changed only under the registry lock, while listing copies and restoring files
 * happen outside it.
 */
#include "daemon/kept/bring_back.h"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>

#include "base/log.h"
#include "daemon/disks/change_log.h"
#include "daemon/kept/change_test.h"
#include "daemon/kept/kept_copy.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace {

// A listing failure becomes an error naming the cause; otherwise the listed files are turned into
// CopyInfo records.
base::Result<std::vector<CopyInfo>> numbered_copies(const std::string& key) {
    auto listed = list_copies(kSavedFolderPath, key);
    if (!listed) return base::fail(fmt::format("its saved copies cannot be listed: {}", listed.error().message));
    return copy_information(kSavedFolderPath, *listed);
}

}  // namespace

base::Result<std::optional<CopyInfo>> copy_to_bring_back(const Entry& entry) {
    // An entry that does not keep its files, or is on hold, gets nothing, and its copies are not
    // even listed.
    if (!entry.spec.keep_files || entry.on_hold) return std::nullopt;
    auto copies = TRY(numbered_copies(entry.key));
    // The front of the list is taken as copy 1, the newest.
    if (copies.empty()) return std::nullopt;
    return std::optional<CopyInfo>(std::move(copies.front()));
}

base::Result<std::optional<CopyInfo>> find_copy(const std::string& key, uint32_t number,
                                                std::optional<uint64_t> id) {
    auto copies = TRY(numbered_copies(key));
    for (CopyInfo& copy : copies) {
        // With an id, only copies whose record could be read can match, and the number is ignored.
        bool found = id ? copy.readable && copy.copy.id == id : copy.copy.number == number;
        if (found) return std::optional<CopyInfo>(std::move(copy));
    }
    return std::nullopt;
}

// The reference of later saves is taken once the copy and the folders are
// all made (reference_after_writes), so the files just made count as
// unchanged; the disk's change log starts there too.
BroughtBack bring_back(const std::string& copy, int root, const PreparedMaking& prepared) {
    // The restore comes first, then the folders; a folder that fails is ignored because it does
    // not count as a failure.
    BroughtBack brought{bring_back_copy(kSavedFolderPath, copy, root), {}};
    (void)make_folders(root, prepared.folders, prepared.owner.uid, prepared.owner.gid);
    if (brought.result) {
        // The reference is taken only after the folders are made, so their times fall before it.
        brought.reference = reference_after_writes();
        brought.reference.changes = mark_changes(root);
    }
    return brought;
}

std::optional<base::Error> settle_bring_back(Daemon& daemon, const std::string& key, const std::string& name,
                                             const CopyInfo& copy, const BroughtBack& brought, uint64_t made_size,
                                             bool requested) {
    // The failure is logged before the lock is taken; it is recorded in the entry below.
    if (!brought.result) {
        base::log_error("the saved files of {} did not come back, and its copies are kept: {}", name,
                        brought.result.error().message);
    }
    std::lock_guard lock(daemon.registry);
    // This copy of the entries is kept so the change can be undone if the file cannot be written.
    std::vector<Entry> before = daemon.entries;
    // Every entry with the key is updated. The size only grows, so a disk made larger to fit the
    // copy is never recorded smaller.
    for (Entry& entry : daemon.entries) {
        if (entry.key != key) continue;
        entry.spec.size = std::max(entry.spec.size, made_size);
        if (brought.result) {
            entry.last_saved = copy.copy.saved_at;
            entry.on_hold = false;
            entry.hold_reason.reset();
            entry.save_error.reset();
            entry.mapped = false;
            if (copy.copy.number == 1) {
                entry.reference = brought.reference;
                entry.last_attempt = std::chrono::steady_clock::now();
            } else {
                // An earlier copy brought back is a change from the newest:
                // unsaved, the next start would bring the newest back, the
                // very files the user turned away from. The next pass saves
                // it whatever the times say, and is due at once.
                entry.reference.reset();
                entry.last_attempt.reset();
            }
        } else {
            // On failure the copy's number, time and error go into the hold reason; the
            // copy_to_bring_back check then skips this entry until the hold is lifted.
            entry.on_hold = true;
            entry.hold_reason =
                protocol::HoldReason{copy.copy.number, copy.copy.saved_at, brought.result.error().message};
        }
    }
    // The file is written whether the restore succeeded or failed.
    auto written = daemon.entries_file.write(entries_text(daemon.entries));
    if (written) return std::nullopt;
    // A hold lifted in memory only would come back at the next start, and
    // the disk with it empty, after the user was told the files were back.
    if (requested && brought.result) {
        // Restoring the snapshot also takes back the size growth. A failure's hold is never
        // undone; it stays in memory and is logged below.
        daemon.entries = std::move(before);
        return written.error();
    }
    base::log_error("the startup disks cannot be saved, and keep the change until the daemon stops: {}",
                    written.error().message);
    return std::nullopt;
}

}  // namespace volimod

namespace volimod {

Decision<protocol::answer::Copies> copies_request(Daemon& daemon, uint32_t requester, const protocol::DiskRef& ref) {
    std::string key;
    bool on_hold = false;
    std::optional<protocol::HoldReason> hold_reason;
    {
        // Only the key and the hold are read under the lock; the copies are listed after it is
        // released, so reading the saved folder does not block other requests.
        std::lock_guard lock(daemon.registry);
        // TRY returns a failed refresh, or an unknown disk, as the request's refusal.
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        size_t index = TRY(entry_by_ref(daemon, refreshed, requester, ref, std::nullopt));
        key = daemon.entries[index].key;
        on_hold = daemon.entries[index].on_hold;
        if (on_hold) hold_reason = daemon.entries[index].hold_reason;
    }
    auto listed = list_copies(kSavedFolderPath, key);
    if (!listed) return refuse_failed(fmt::format("its saved copies cannot be listed: {}", listed.error().message));
    protocol::answer::Copies answer;
    answer.on_hold = on_hold;
    answer.hold_reason = std::move(hold_reason);
    // Only the copy records are sent; the rest of each CopyInfo is dropped.
    for (CopyInfo& info : copy_information(kSavedFolderPath, *listed)) answer.copies.push_back(std::move(info.copy));
    return answer;
}

Decision<void> keep_current(Daemon& daemon, uint32_t requester, const protocol::request::KeepCurrent& request) {
    std::lock_guard lock(daemon.registry);
    Refreshed refreshed = TRY(refresh_disks(daemon.disks));
    size_t index = TRY(entry_by_ref(daemon, refreshed, requester, request.disk, request.key));
    Entry& entry = daemon.entries[index];
    if (!entry.spec.keep_files) return refuse(protocol::problem::NotKept{entry.spec.name});
    // The snapshot lets save_entries_or_undo put the entries back if they cannot be written.
    std::vector<Entry> before = daemon.entries;
    entry.on_hold = false;
    entry.hold_reason.reset();
    entry.save_error.reset();
    // Clearing the reference and the last attempt makes the next pass save a copy at once, as it
    // does after an earlier copy is brought back.
    entry.reference.reset();
    entry.last_attempt.reset();
    entry.mapped = false;
    return save_entries_or_undo(daemon, std::move(before));
}

}  // namespace volimod
