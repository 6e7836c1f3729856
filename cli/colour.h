// Whether standard output and standard error take colour, fixed once as the
// program starts and read by everything that prints.
#pragma once

#include <string>
#include <string_view>

namespace cli {

struct ColourState {
    bool out = false;
    bool err = false;
};

// The rule: NO_COLOR unset or empty, TERM unset or anything but "dumb", and
// the stream a terminal. `no_color` and `term` are the variables' values,
// null when unset.
ColourState decide_colour(const char* no_color, const char* term, bool out_is_terminal,
                          bool err_is_terminal);

// From the environment and the two descriptors; called once by the entry.
void detect_colour();
void set_colour(ColourState state);
ColourState colour();

// SGR codes.
inline constexpr int kDim = 2;
inline constexpr int kRed = 31;
inline constexpr int kGreen = 32;
inline constexpr int kYellow = 33;
inline constexpr int kCyan = 36;

// "\x1b[{code}m{text}\x1b[0m" when `on`, else the text bare.
std::string paint(int code, std::string_view text, bool on);

}  // namespace cli
