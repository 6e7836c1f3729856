/*
 * Hands the Command to the run_command overload for the alternative it holds.
 */
#include "cli/commands.h"

namespace cli {

Outcome run(const Command& command) {
    return std::visit([](const auto& form) { return run_command(form); }, command);
}

}  // namespace cli
