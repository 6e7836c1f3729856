/*
 * Keeps a single process-wide ColourState that stays all false until detect_colour or set_colour
 * runs. detect_colour fills it through decide_colour from NO_COLOR, TERM and isatty on standard
 * output and standard error. colour() hands out that state, and paint adds SGR codes only when its
 * caller says so.
 */
#include "cli/colour.h"

#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

namespace cli {

namespace {
ColourState state;
}

ColourState decide_colour(const char* no_color, const char* term, bool out_is_terminal,
                          bool err_is_terminal) {
    // For example, NO_COLOR set to "" allows colour, while TERM set to "dumb" turns off both
    // streams even on terminals.
    bool allowed = (no_color == nullptr || *no_color == '\0') &&
                   (term == nullptr || std::string_view(term) != "dumb");
    return ColourState{.out = allowed && out_is_terminal, .err = allowed && err_is_terminal};
}

void detect_colour() {
    state = decide_colour(std::getenv("NO_COLOR"), std::getenv("TERM"), isatty(STDOUT_FILENO) == 1,
                          isatty(STDERR_FILENO) == 1);
}

void set_colour(ColourState s) { state = s; }
ColourState colour() { return state; }

std::string paint(int code, std::string_view text, bool on) {
    if (!on) return std::string(text);
    // Code 0 after the text resets every attribute, so the colour does not run on into later
    // output.
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

}  // namespace cli
