// Shell completion: what the shell has typed, read as the shell reads it,
// turned into the words that may come next. Pure apart from the sources of
// disks, templates and app folders, which the caller hands in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"

namespace cli::complete {

// bash's usual COMP_WORDBREAKS, for a shell that gives none.
inline constexpr std::string_view default_word_breaks = " \t\n\"'@><=;|&(:";

// The line up to the cursor, split into words.
struct TypedLine {
    std::vector<std::string> words;  // the complete words of the last command
    std::string current;             // the word being completed, unquoted
    size_t break_point = 0;          // its characters before the last word break
    char quote = 0;                  // the quote still open at the end, or 0
    size_t quote_start = 0;          // its characters before that quote began
    bool operator==(const TypedLine&) const = default;
};

TypedLine read_line(std::string_view line, std::string_view word_breaks = default_word_breaks);

// The program's arguments among the complete words: leading NAME=value
// words and then the program are left out. Nothing when no program has been
// typed yet (the word being completed is the program itself).
std::optional<std::vector<std::string>> arguments_of(const std::vector<std::string>& words);

// Where the names come from. A source that cannot be reached gives nothing.
struct Sources {
    std::function<std::optional<protocol::Status>()> status;
    std::function<std::vector<std::string>()> template_titles;      // built-in and the user's
    std::function<std::vector<std::string>()> own_template_titles;  // the user's only
    std::function<std::vector<std::string>()> app_folders;
};

// The candidates for `current` after the program's complete `args`, in the
// order they are offered.
std::vector<std::string> candidates(const std::vector<std::string>& args, std::string_view current,
                                    const Sources& sources);

// One candidate as bash should put it into the line in place of what it
// replaces: the part before the break point or the quote dropped, the rest
// quoted as the word began.
std::string bash_form(std::string_view candidate, const TypedLine& typed);

// The whole answer of `__complete`, one candidate a line: bash's form when
// `word_breaks` is given or `plain` is false, the candidates unchanged for
// zsh (`plain`).
std::string answer_line(std::string_view line, const std::optional<std::string>& word_breaks, bool plain,
                        const Sources& sources);
// fish: the words already split, the last one being completed.
std::string answer_words(const std::vector<std::string>& words, const Sources& sources);

}  // namespace cli::complete
