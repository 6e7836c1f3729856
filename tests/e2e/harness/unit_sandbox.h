// The daemon started the way its systemd unit starts it: the sandbox that the
// unit's [Service] settings ask for, read from the unit the build configured,
// applied by the harness in the forked child before it runs volimod. So every
// end-to-end suite checks that the daemon still works inside that sandbox.
#pragma once

#include <expected>
#include <linux/filter.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace e2e {

struct UnitSandbox {
    bool no_new_privileges = false;
    std::optional<rlimit> open_files;             // LimitNOFILE=
    std::optional<mode_t> umask;                  // UMask=
    std::vector<int> capabilities_to_drop;        // CapabilityBoundingSet=
    std::vector<sock_filter> system_call_filter;  // every seccomp-based setting, one program
};

// The settings of a unit file; a [Service] setting that the harness neither
// simulates nor knows to need no simulation is an error, so that a setting
// added to the unit is tested here too.
std::expected<UnitSandbox, std::string> read_unit_sandbox(const std::string& unit_path);

// The daemon's unit, as read once from the build's configured unit file.
const std::expected<UnitSandbox, std::string>& daemon_unit_sandbox();

// In a forked child, before execve: system calls only. Exits 126 on failure.
void enter_sandbox(const UnitSandbox& sandbox);

}  // namespace e2e
