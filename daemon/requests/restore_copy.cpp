#include "daemon/requests/restore_copy.h"

#include <algorithm>
#include <fmt/format.h>

#include "daemon/disks/make.h"
#include "daemon/kept/bring_back.h"
#include "daemon/requests/create.h"
#include "daemon/requests/eject.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace problem = protocol::problem;

Decision<protocol::Disk> restore_copy(Daemon& daemon, const protocol::request::RestoreCopy& request, uint32_t requester) {
    for (;;) {
        // No save of this disk may rotate its copies between the choice of this
        // one and its bringing back: copy 1 would become the copy just written,
        // and an old one could be thinned out.
        auto held = daemon.saved_copies.lock(TRY(entry_key_by_ref(daemon, requester, request.disk, std::nullopt)));
        Entry entry;
        {
            std::lock_guard lock(daemon.registry);
            Refreshed refreshed = TRY(refresh_disks(daemon.disks));
            size_t index = TRY(entry_by_ref(daemon, refreshed, requester, request.disk, std::nullopt));
            entry = daemon.entries[index];
        }
        // Another entry took the name meanwhile: it is asked for again.
        if (entry.key != held.key()) continue;
        auto found = find_copy(entry.key, request.number, request.id);
        if (!found) return refuse_failed(found.error().message);
        if (!*found) return refuse(problem::NoCopy{request.number});
        if (!(*found)->readable) return refuse_failed(fmt::format("copy {} cannot be read", request.number));

        // The disk is ejected before the copy comes back: whatever would keep
        // the new disk from being made is found first, so that a refusal never
        // leaves the user with neither.
        protocol::DiskSpec spec = entry.spec;
        spec.size = std::max(spec.size, (*found)->copy.disk_size);
        TRY(check_making(spec, entry.owner, Seed::left_alone));
        std::optional<uint64_t> mounted;
        {
            std::lock_guard lock(daemon.registry);
            Refreshed refreshed = TRY(refresh_disks(daemon.disks));
            std::optional<size_t> replaced;
            for (const MatchedDisk& disk : refreshed.disks) {
                auto index = entry_of_disk(daemon, disk);
                if (!index || daemon.entries[*index].key != entry.key) continue;
                mounted = daemon.disks.disks[disk.index].id;
                replaced = disk.index;
            }
            TRY(check_size(daemon.disks, refreshed, spec.size, replaced));
            if (daemon.keys_in_use.contains(entry.key)) return refuse(problem::BeingMade{entry.spec.name});
            daemon.keys_in_use.add(entry.key);
        }

        // The files on the disk are the ones being replaced: they are not saved.
        if (mounted) {
            protocol::request::Eject eject{protocol::DiskRef{*mounted}, request.force, entry.key};
            if (auto ejected = eject_disk(daemon, eject, requester, BeforeEject::files_replaced); !ejected) {
                daemon.keys_in_use.remove(entry.key);
                return std::unexpected(ejected.error());
            }
        }
        auto made = make_from_entry(daemon, entry, std::move(*found));
        daemon.keys_in_use.remove(entry.key);
        return made;
    }
}

}  // namespace volimod
