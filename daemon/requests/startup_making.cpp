/*
 * Makes the disks of startup entries, either one on a "startup-create" request or every entry's
 * disk as the daemon starts. Both paths add the entry's key to daemon.keys_in_use while holding
 * the registry lock, call make_from_entry outside that lock, and then take the key out again, so
 * any request arriving in between sees the disk as being made. At start, entries whose disk is
 * still mounted are skipped. The rest are grouped by families_of, and each family is made in order
 * on its own thread while the caller waits a bounded time.
 */
#include "daemon/requests/startup_making.h"

#include <condition_variable>
#include <memory>

#include "base/log.h"
#include "daemon/disks/make.h"
#include "daemon/disks/places.h"
#include "daemon/requests/create.h"
#include "daemon/startup/startup_disks.h"
#include "daemon/support/thread.h"
#include "daemon/support/user_names.h"

namespace volimod {

namespace problem = protocol::problem;
namespace request = protocol::request;

Decision<protocol::Disk> create_from_startup(Daemon& daemon, const request::StartupCreate& request, uint32_t requester) {
    Entry entry;
    {
        std::lock_guard lock(daemon.registry);
        // The refreshed disk list is needed for the mount check below; if it cannot be read, the
        // whole request is refused.
        Refreshed refreshed = TRY(refresh_disks(daemon.disks));
        auto named = entries_named(daemon, requester, request.disk.text());
        // Names are matched among the entries this requester may reach: none gives "no startup
        // disk", two or more gives "ambiguous".
        if (named.empty()) return refuse(problem::NoStartupDisk{request.disk.text()});
        if (named.size() > 1) return refuse(problem::Ambiguous{request.disk.text()});
        // The entry is copied so that making can go on from it after the lock is released,
        // whatever happens to daemon.entries meanwhile.
        entry = daemon.entries[named.front()];
        if (disk_of_entry_mounted(daemon, refreshed, named.front()))
            return refuse(problem::StartupDiskThere{entry.spec.name});
        // The key is checked and added under the same lock, so of two requests for one entry only
        // the first passes and the second gets "being made".
        if (daemon.keys_in_use.contains(entry.key)) return refuse(problem::BeingMade{entry.spec.name});
        daemon.keys_in_use.add(entry.key);
    }
    KeysInUse& keys = daemon.keys_in_use;
    // The disk is made without the registry lock; only the key mark keeps other requests away from
    // it.
    auto made = make_from_entry(daemon, entry);
    // The key is released whether the making succeeded or failed.
    keys.remove(entry.key);
    return made;
}

namespace {

// Where the family threads report; shared with threads that outlive the wait.
struct FamilyReports {
    // The mutex guards finished; done is signalled once per family that ends.
    std::mutex mutex;
    std::condition_variable done;
    size_t finished = 0;
};

// Nobody waits for this result, so a failure is only logged. A seed problem is logged as a
// warning, but the disk counts as made.
void make_entry_at_start(Daemon& daemon, const Entry& entry) {
    auto made = make_from_entry(daemon, entry, std::nullopt, Waiting::no_one);
    if (made) {
        base::log_info("made the startup disk {} of {} at {}", entry.spec.name, look_up_user_name(entry.owner),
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
        // Keys are marked before the lock is dropped, so a request that comes while families are
        // made is refused as "being made".
        for (const Entry& entry : entries) daemon.keys_in_use.add(entry.key);
    }
    std::string media = media_root();
    std::vector<Placed> placed;
    for (const Entry& entry : entries) {
        auto user = look_up_user(entry.owner);
        // An owner without a user name is placed under its numeric ID.
        std::string owner = user ? user->name : std::to_string(entry.owner);
        // placed keeps the order of entries, so the indices that families_of returns index
        // entries.
        placed.push_back(Placed{place_of(entry, owner, media), entry.spec.seed, user.has_value()});
    }
    auto families = families_of(placed);
    auto reports = std::make_shared<FamilyReports>();
    size_t started = 0;
    for (auto& family : families) {
        std::vector<Entry> members;
        for (size_t index : family) members.push_back(entries[index]);
        // Each thread owns a copy of its members and shares reports, so the body stays valid if
        // the wait below ends first.
        auto body = [&daemon, reports, members] {
            for (const Entry& entry : members) {
                make_entry_at_start(daemon, entry);
                // Each key is freed as soon as its own disk is done, not when its whole family is
                // done.
                daemon.keys_in_use.remove(entry.key);
            }
            std::lock_guard lock(reports->mutex);
            ++reports->finished;
            reports->done.notify_all();
        };
        if (auto thread = start_thread(body); !thread) {
            base::log_warning("a thread cannot be made: {}", thread.error().message);
            // Run on this thread, the family finishes and is counted before the wait starts, and
            // started still includes it.
            body();  // made here rather than not at all
        }
        ++started;
    }
    std::unique_lock lock(reports->mutex);
    // The predicate guards against spurious wake-ups; the wait ends after wait_seconds even if
    // families are unfinished.
    reports->done.wait_for(lock, std::chrono::seconds(wait_seconds), [&] { return reports->finished >= started; });
    if (reports->finished < started)
        base::log_warning("{} of {} families of startup disks are still being made; each disk is kept once it is",
                          started - reports->finished, started);
}

}  // namespace volimod
