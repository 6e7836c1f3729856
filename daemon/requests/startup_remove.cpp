/*
 * Removes startup entries, and with them their saved copies. Each removing path first takes the
 * saved-copies lock for the entry's key. It then takes the registry lock to find and check the
 * entry, releases it, and calls forget_entry. That function takes the registry lock again to erase
 * the entry and save the list, then deletes the copies outside the registry lock. The order is
 * always the saved-copies lock first, then the registry lock.
 */
#include "daemon/requests/startup_remove.h"

#include <algorithm>
#include <fmt/format.h>

#include "daemon/kept/copies.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace problem = protocol::problem;
namespace request = protocol::request;

Decision<void> forget_entry(Daemon& daemon, const std::string& key, const std::string& name) {
    {
        std::lock_guard lock(daemon.registry);
        // The entry is looked up again by key because the list may have changed while no registry
        // lock was held.
        auto found = std::find_if(daemon.entries.begin(), daemon.entries.end(),
                                  [&](const Entry& e) { return e.key == key; });
        if (found == daemon.entries.end()) return refuse(problem::NoStartupDisk{name});
        // A copy of the list from before the erase is handed over with the save.
        std::vector<Entry> before = daemon.entries;
        daemon.entries.erase(found);
        TRY(save_entries_or_undo(daemon, std::move(before)));
    }
    // Copies are named by the key; an entry without one never had any.
    if (!key.empty()) forget_copies(kSavedFolderPath, key);
    return {};
}

// A failure to list the copies refuses the removal as failed rather than letting it go on.
Decision<void> refuse_if_copies(const std::string& key, const std::string& name) {
    // Copies are named by the key; an entry without one never had any.
    if (key.empty()) return {};
    auto copies = list_copies(kSavedFolderPath, key);
    if (!copies) return refuse_failed(fmt::format("its saved copies cannot be listed: {}", copies.error().message));
    if (!copies->empty()) return refuse(problem::HasCopies{name});
    return {};
}

Decision<void> remove_startup(Daemon& daemon, const protocol::DiskRef& ref, const std::optional<std::string>& key,
                              uint32_t requester, IfCopies if_copies) {
    for (;;) {
        // The key is resolved and its copies locked before the registry lock is taken, which keeps
        // the locking order.
        auto held = daemon.saved_copies.lock(TRY(entry_key_by_ref(daemon, requester, ref, key)));
        std::string entry_key, name;
        {
            std::lock_guard lock(daemon.registry);
            Refreshed refreshed = TRY(refresh_disks(daemon.disks));
            size_t index = TRY(entry_by_ref(daemon, refreshed, requester, ref, key));
            entry_key = daemon.entries[index].key;
            // The reference now resolves to a different entry, for example after a rename in
            // between. Leaving the block releases the registry lock, and the next loop iteration
            // drops the held lock and locks the new key.
            if (entry_key != held.key()) continue;  // another entry meanwhile: its key is needed
            name = daemon.entries[index].spec.name;
            if (if_copies == IfCopies::refuse) TRY(refuse_if_copies(entry_key, name));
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
        // An empty key matches no entry. Requester 0 may reach any owner's entry, and any other
        // requester reaches only their own.
        for (size_t i = 0; i < daemon.entries.size() && !index; ++i)
            if (daemon.entries[i].key == request.key && !request.key.empty() &&
                (requester == 0 || daemon.entries[i].owner == requester))
                index = i;
        if (!index) return refuse(problem::NoStartupDisk{request.disk.text()});
        name = daemon.entries[*index].spec.name;
        // The entry is refused while its disk is mounted or its key is marked as being made.
        if (disk_of_entry_mounted(daemon, refreshed, *index)) return refuse(problem::StartupDiskThere{name});
        if (daemon.keys_in_use.contains(request.key)) return refuse(problem::BeingMade{name});
    }
    return forget_entry(daemon, request.key, name);
}

}  // namespace volimod
