/*
 * Holds the three shell completion scripts as raw string constants and returns the one asked for
 * by name. Each script only relays what the shell has typed to `volimo __complete`, drops its
 * error output, and lets the shell complete file names when nothing comes back. The shells differ
 * in what they send: bash sends the line up to the cursor and its COMP_WORDBREAKS, zsh sends
 * LBUFFER with --plain, and fish sends the words it already split with --words.
 */
#include "cli/completion/scripts.h"

namespace cli {

namespace {

// `complete -o default` gives the fallback to file names when COMPREPLY is left empty; the line is
// cut at COMP_POINT so text after the cursor is never read.
constexpr std::string_view kBashScript = R"(# bash completion for volimo.
# Each Tab asks "volimo __complete" for the words that fit the line up to the
# cursor, already quoted as they go into the line (it reads the line with
# bash's word breaks). When it offers none, bash completes file names.
_volimo() {
    mapfile -t COMPREPLY < <(volimo __complete "${COMP_LINE:0:COMP_POINT}" "$COMP_WORDBREAKS" 2>/dev/null)
}
complete -o default -F _volimo volimo
)";

// `${(@)candidates:#}` drops the empty element that an empty answer leaves, so the count tests see
// zero candidates and reach `_files`.
constexpr std::string_view kZshScript = R"(#compdef volimo
# zsh completion for volimo.
# Each Tab asks "volimo __complete" for the words that fit the line up to the
# cursor. A lone word replaces what was typed as it is (it may differ in
# case); several are matched with letters of either case. When it offers
# none, zsh completes file names.
_volimo() {
    local -a candidates
    candidates=("${(@f)$(volimo __complete --plain "$LBUFFER" 2>/dev/null)}")
    candidates=("${(@)candidates:#}")
    if (( ${#candidates} == 1 )); then
        compadd -U -- "${candidates[1]}"
    elif (( ${#candidates} > 1 )); then
        compadd -M 'm:{[:lower:][:upper:]}={[:upper:][:lower:]}' -- "${candidates[@]}"
    else
        _files
    fi
}

if [[ "${funcstack[1]}" == _volimo ]]; then
    _volimo "$@"
else
    compdef _volimo volimo
fi
)";

// `complete -f` turns off fish's own file completion, so file names appear only through
// `__fish_complete_path` when `__complete` printed nothing.
constexpr std::string_view kFishScript = R"(# fish completion for volimo.
# Each Tab asks "volimo __complete" for the words that fit the words typed
# before the cursor and the one being typed. When it offers none, fish
# completes file names.
function __volimo_complete
    set -l typed (commandline -ct)
    set -l words (commandline -opc)
    set -l found (volimo __complete --words $words "$typed" 2>/dev/null)
    if test (count $found) -gt 0
        printf '%s\n' $found
    else
        __fish_complete_path "$typed"
    end
end
complete -c volimo -f -a '(__volimo_complete)'
)";

}  // namespace

// Matching is exact and case-sensitive: "Bash" or "zsh " gives nullopt.
std::optional<std::string_view> completion_script(std::string_view shell) {
    if (shell == "bash") return kBashScript;
    if (shell == "zsh") return kZshScript;
    if (shell == "fish") return kFishScript;
    return std::nullopt;
}

}  // namespace cli
