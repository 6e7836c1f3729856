// The line a shell hands over, read word by word as the shell reads it:
// quotes, backslashes, word breaks, and a new command after ";" or "|".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli::complete {

// bash's usual COMP_WORDBREAKS, for a shell that gives none.
inline constexpr std::string_view kDefaultWordBreaks = " \t\n\"'@><=;|&(:";

// The line up to the cursor, split into words.
struct TypedLine {
    std::vector<std::string> words;  // the complete words of the last command
    std::string current;             // the word being completed, unquoted
    size_t break_point = 0;          // its characters before the last word break
    char quote = 0;                  // the quote still open at the end, or 0
    size_t quote_start = 0;          // its characters before that quote began
    bool operator==(const TypedLine&) const = default;
};

TypedLine read_line(std::string_view line, std::string_view word_breaks = kDefaultWordBreaks);

// The program's arguments among the complete words: leading NAME=value
// words and then the program are left out. Nothing when no program has been
// typed yet (the word being completed is the program itself).
std::optional<std::vector<std::string>> arguments_of(const std::vector<std::string>& words);

}  // namespace cli::complete
