// The program's entry: signals, colour, parse, run, and how it ends.
#pragma once

namespace cli {

// Exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;

int main_entry(int argc, char** argv);

}  // namespace cli
