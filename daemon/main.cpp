// volimod: the root daemon that owns every RAM disk.

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include "base/log.h"
#include "base/version.h"
#include "daemon/disks/descriptor_budget.h"
#include "daemon/server/readiness.h"
#include "daemon/disks/places.h"
#include "daemon/disks/seed.h"
#include "daemon/server/server.h"
#include "daemon/server/signals.h"
#include "daemon/server/run_steps.h"
#include "daemon/state.h"

namespace {

[[noreturn]] void fail_thread(const base::Error& error) {
    base::log_error("a thread cannot be made: {}", error.message);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before the root check, so that anyone (and the package's
    // checks) can ask an installed daemon which version it is.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        fmt::print("volimod {}\n", base::version);
        return 0;
    }
    if (volimod::is_seed_mode(argc, argv)) return volimod::run_seed_mode(argc, argv);

    if (::geteuid() != 0) {
        base::log_error("volimod runs as root, started by systemd: {}", "sudo systemctl enable --now volimo");
        return 1;
    }
    // What the unit grants: walks of deep trees take hundreds of handles.
    volimod::raise_descriptor_limit();
    // Connections are served on threads of their own, and the C library
    // gives threads arenas of their own, up to eight per core: memory one
    // connection freed stays in its arena, so a long flood of requests
    // raises the daemon's memory step by step. One arena keeps it flat; the
    // daemon does too little allocation for the shared lock to matter.
    ::mallopt(M_ARENA_MAX, 1);
    // Before any thread exists, so that only the signal watcher takes them.
    if (auto blocked = volimod::block_stop_signals(); !blocked) {
        base::log_error("the stop signals cannot be blocked: {}", blocked.error().message);
        return 1;
    }
    auto listener = volimod::open_listener(volimod::kSocketFolder, volimod::kSocketPath);
    if (!listener) {
        base::log_error("{} cannot be made: {}", volimod::kSocketPath, listener.error().message);
        return 1;
    }

    volimod::decide_media_root();
    // Shared by every thread until the process exits; never freed.
    auto& state = *new volimod::Daemon;
    volimod::load_state_files(state);
    volimod::adopt_mounted_disks(state);

    if (auto started = volimod::start_signal_watcher([&state] { volimod::stop_daemon(state); }); !started)
        fail_thread(started.error());
    if (auto started = volimod::start_workers(state); !started) fail_thread(started.error());
    volimod::clean_left_over_folders(state);
    volimod::make_startup_disks(state);

    volimod::notify_ready();
    volimod::serve(state, listener->get());
}
