// `list`, `status` and `version`: what the daemon reports, as it stands.
#include "cli/commands.h"

#include <fmt/format.h>

#include "base/version.h"
#include "cli/client.h"
#include "cli/output.h"

namespace cli {

Outcome run_command(const command::List& list) {
    protocol::Status status = TRY(ask_status());
    if (list.json) print_json(list_json(status));
    else write_out(list_screen(status, list.bytes));
    return {};
}

Outcome run_command(const command::Status& command) {
    protocol::Status status = TRY(ask_status());
    if (command.json) print_json(status_json(status));
    else write_out(status_screen(status, command.bytes));
    return {};
}

// The daemon's version is a bonus: without a daemon the command still
// succeeds.
Outcome run_command(const command::Version&) {
    write_out(fmt::format("volimo {}\n", base::version));
    if (auto status = ask_status()) write_out(fmt::format("daemon {}\n", status->daemon_version));
    return {};
}

}  // namespace cli
