#include "cli/entry.h"

#include <csignal>
#include <string>
#include <vector>

#include "cli/colour.h"
#include "cli/commands.h"
#include "cli/interrupts.h"
#include "cli/output.h"
#include "cli/parse.h"

namespace cli {

int main_entry(int argc, char** argv) {
    // A write into a closed pipe ends the program silently, and child
    // processes are waited for by the commands that start them.
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGCHLD, SIG_DFL);
    detect_colour();

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command = parse(args);
    if (!command) {
        failure_line(command.error().message);
        write_err(paint(kDim, "Run \"volimo help\" for the commands.", colour().err) + "\n");
        return kExitUsage;
    }
    auto outcome = run(*command);
    if (!outcome && !outcome.error().is(Fault::already_reported)) failure_line(outcome.error().message);
    // Work the user interrupted has been undone (or was whole already): the
    // program ends by the signal, as the shell expects of it.
    end_if_interrupted();
    return outcome ? kExitSuccess : kExitFailure;
}

}  // namespace cli
