#include "daemon/server/run_steps.h"

#include "base/atomic_file.h"

#include "daemon/disks/adopt.h"
#include "daemon/disks/cleanup.h"
#include "daemon/disks/memory.h"
#include "daemon/history/history.h"
#include "daemon/kept/save.h"
#include "daemon/kept/sleep_watch.h"
#include "daemon/requests/startup_making.h"
#include "daemon/startup/startup_disks.h"
#include "daemon/support/thread.h"

namespace volimod {

void load_state_files(Daemon& daemon) {
    // A daemon killed while writing one left its temporary behind; before
    // any write, every such temporary is a leftover.
    for (const StateFile* file : {&daemon.entries_file, &daemon.intervals_file, &daemon.history_file})
        base::remove_left_temporaries(file->path());
    load_startup_state(daemon);
    load_usage_history(daemon);
}

void adopt_mounted_disks(Daemon& daemon) { take_in_mounted_disks(daemon); }

base::Result<void> start_workers(Daemon& daemon) {
    // The memory figures' file stays open for the daemon's life: opened
    // here, before the first request, it is one of the descriptors the
    // daemon starts with rather than one that appears later.
    (void)read_memory();
    TRY(start_thread([&daemon] { run_usage_sampler(daemon); }));
    TRY(start_thread([&daemon] { run_saving_timer(daemon); }));
    TRY(start_thread([&daemon] { watch_sleep([&daemon] { save_due_disks(daemon, SavePass::every_kept_disk); }); }));
    return {};
}

void clean_left_over_folders(Daemon& /*daemon*/) { clean_up_left_over_folders(); }

void make_startup_disks(Daemon& daemon) { make_families(daemon); }

void stop_daemon(Daemon& daemon) {
    save_usage_history(daemon);
    save_due_disks(daemon, SavePass::every_kept_disk);
}

}  // namespace volimod
