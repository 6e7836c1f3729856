// Shell completion: the words that may come next after what the shell has
// typed. Pure apart from the sources of disks, templates and app folders,
// which the caller hands in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/completion/bash_quote.h"
#include "cli/completion/shell_line.h"
#include "protocol/records.h"

namespace cli::complete {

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

// The whole answer of `__complete`, one candidate a line: bash's form when
// `word_breaks` is given or `plain` is false, the candidates unchanged for
// zsh (`plain`).
std::string answer_line(std::string_view line, const std::optional<std::string>& word_breaks, bool plain,
                        const Sources& sources);
// fish: the words already split, the last one being completed.
std::string answer_words(const std::vector<std::string>& words, const Sources& sources);

}  // namespace cli::complete
