/*
 * Reads a shell's line character by character the way the shell would, so completion knows both
 * the word under the cursor, unquoted, and the finished words of the last command. While reading,
 * it tracks any open quote, where that quote began in the current word and where the last word
 * break fell. arguments_of then drops leading NAME=value words and the program itself from those
 * finished words.
 */
#include "cli/completion/shell_line.h"

#include <algorithm>

namespace cli::complete {

namespace {

// True only for NAME=value with a NAME of a letter or underscore followed by letters, digits or
// underscores: "CC=gcc" and "_X1=" pass; "=a", "1X=a" and "--size=2G" fail.
bool is_assignment(std::string_view word) {
    size_t equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(word[0])) return false;
    return std::all_of(word.begin() + 1, word.begin() + static_cast<ptrdiff_t>(equals),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

TypedLine read_line(std::string_view line, std::string_view word_breaks) {
    TypedLine typed;
    bool in_word = false;  // an empty pair of quotes is a word too
    // Pushes a word only when one was started, so runs of blanks add nothing while '' still adds
    // an empty word; break_point and quote_start reset because they count characters of `current`.
    auto end_word = [&] {
        if (in_word) typed.words.push_back(std::move(typed.current));
        typed.current.clear();
        typed.break_point = typed.quote_start = 0;
        in_word = false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Inside single quotes every character is literal until the closing quote, backslashes
        // included.
        if (typed.quote == '\'') {
            if (c == '\'') typed.quote = 0;
            else typed.current += c;
            continue;
        }
        if (typed.quote == '"') {
            if (c == '"') {
                typed.quote = 0;
            } else if (c == '\\' && i + 1 < line.size() && std::string_view("\"$\\`").find(line[i + 1]) != std::string_view::npos) {
                typed.current += line[++i];
            } else {
                typed.current += c;
            }
            continue;
        }
        switch (c) {
        case ' ': case '\t': case '\n':
            end_word();
            continue;
        case '\'': case '"':
            // For example, after ab' the quote_start is 2: the first two characters of `current`
            // came before the quote.
            typed.quote = c;
            typed.quote_start = typed.current.size();
            in_word = true;
            continue;
        case '\\':
            // A backslash that ends the line is dropped and starts no word.
            if (i + 1 < line.size()) {
                typed.current += line[++i];
                in_word = true;
            }
            continue;
        // A command separator starts a new command, so the words before it are forgotten; only the
        // last command's words reach arguments_of.
        case '&': case '(': case ')': case ';': case '|':
            end_word();
            typed.words.clear();
            continue;
        default:
            break;
        }
        typed.current += c;
        in_word = true;
        // Only unquoted, unescaped characters get here, so quoted breaks never count. The break
        // point lands after the break character, except after $ or @, where it lands before it.
        // With "=" in the breaks, "--size=2" gives 7; with "@", "a@b" gives 1.
        if (word_breaks.find(c) != std::string_view::npos)
            typed.break_point = (c == '$' || c == '@') ? typed.current.size() - 1 : typed.current.size();
    }
    // The word still open at the end stays in `current`, not in `words`; a line ending in a blank
    // leaves `current` empty.
    return typed;
}

std::optional<std::vector<std::string>> arguments_of(const std::vector<std::string>& words) {
    // The first word that is not an assignment is taken as the program: {"LANG=C", "volimo",
    // "eject"} gives {"eject"}, while {"LANG=C"} or an empty list gives nullopt.
    auto program = std::ranges::find_if_not(words, is_assignment);
    if (program == words.end()) return std::nullopt;
    return std::vector<std::string>(program + 1, words.end());
}

}  // namespace cli::complete
