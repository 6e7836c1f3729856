// `history`, `top` and `space`: how memory and the disks are used, over the
// last day, second by second, and file by file on one disk.
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/client.h"
#include "cli/colour.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/commands/space_walk.h"
#include "cli/commands/usage_screens.h"

namespace cli {

Outcome run_command(const command::History& command) {
    auto history = TRY(answer_as<protocol::answer::History>(ask_expecting(protocol::request::History{command.hours})));
    if (command.json) print_json(history_json(history));
    else write_out(history_screen(history, command.hours));
    return {};
}

// Only the previous status is kept: each screen compares two passes about a
// second apart, timed on the monotonic clock so a clock change cannot skew
// the rates.
Outcome run_command(const command::Top& command) {
    using Clock = std::chrono::steady_clock;
    protocol::Status before = TRY(ask_status());
    Clock::time_point before_at = Clock::now();
    for (uint64_t screen = 1;; ++screen) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        protocol::Status now = TRY(ask_status());
        Clock::time_point now_at = Clock::now();
        double seconds = std::chrono::duration<double>(now_at - before_at).count();
        if (colour().out) write_out("\x1b[H\x1b[J");
        write_out(top_screen(before, now, seconds));
        std::fflush(stdout);
        if (command.count && screen >= *command.count) return {};
        before = std::move(now);
        before_at = now_at;
    }
}

Outcome run_command(const command::Space& command) {
    FoundDisk found = TRY(find_status_disk(command.disk));
    std::vector<SpaceEntry> entries = TRY(read_space(found.disk.mount_point, space_relative(command.folder)));
    sort_space_entries(entries);
    if (command.json) print_json(space_json(entries, command.count));
    else write_out(space_screen(entries, command.count));
    return {};
}

}  // namespace cli
