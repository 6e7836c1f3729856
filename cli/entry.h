// The program's entry: signals, colour, parse, run, and how it ends.
#pragma once

namespace cli {

// Exit codes.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 64;

int main_entry(int argc, char** argv);

}  // namespace cli
