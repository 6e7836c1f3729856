/*
 * Turns the command-line words after the program name into a Command value, or a UsageError
 * carrying the message to show. parse() maps an alias to its command word, finds it in the command
 * table and hands the remaining words to that command's parser. Most parsers first split at the
 * first "--", check the option-like words before it against the flags they accept, and treat every
 * word after it as a plain word. Values are checked as they are read, with parse_count, parse_size
 * and small per-option checkers, and the first problem found is returned. parse_size reads a
 * decimal number and an optional binary unit, with mebibytes when no unit is given.
 */
#include "cli/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "cli/text.h"

namespace cli {

namespace {

using Words = std::vector<std::string>;
using Parsed = std::expected<Command, UsageError>;
using Flags = std::initializer_list<std::string_view>;

// Wraps the message as an unexpected UsageError, which converts into a failed Parsed, so parsers
// can return it directly.
std::unexpected<UsageError> usage(std::string message) {
    return std::unexpected(UsageError{std::move(message)});
}

std::unexpected<UsageError> not_understood(std::string_view word) {
    return usage(fmt::format("\"{}\" is not understood here", word));
}

// Matching is exact and case-sensitive; prefixes never match.
bool is_one_of(std::string_view word, Flags names) {
    return std::ranges::find(names, word) != names.end();
}

// The words before the first "--" and those after it; a word after "--" is
// never an option, so a disk may be named "--all".
struct Split {
    Words before;
    Words after;

    // Only words before "--" count, so a "--json" after "--" is a plain word.
    bool has_before(std::string_view word) const { return std::ranges::find(before, word) != before.end(); }
};

// Only the first "--" splits; a later "--" lands in `after` as an ordinary word. With no "--",
// `after` stays empty.
Split split_at_dashes(std::span<const std::string> args) {
    Split split;
    auto dashes = std::ranges::find(args, std::string_view("--"));
    split.before.assign(args.begin(), dashes);
    if (dashes != args.end()) split.after.assign(dashes + 1, args.end());
    return split;
}

// Positional commands: every word before "--" that looks like an option must
// be one of `flags`; the others, and every word after "--", are the words.
struct Positional {
    Words words;
    // The transparent comparator lets contains() look up a string_view directly, and repeated
    // flags collapse into one entry.
    std::set<std::string, std::less<>> flags;

    // True if any of the given spellings was present, so "-f" and "--force" count alike.
    bool has(Flags names) const {
        return std::ranges::any_of(names, [&](std::string_view name) { return flags.contains(name); });
    }
};

// Words keep their order, with those after "--" appended: "eject a -- -b" gives the words a and
// -b.
std::expected<Positional, UsageError> positional(const Split& split, Flags flags) {
    Positional result;
    for (const std::string& word : split.before) {
        // A lone "-" also starts with "-", so it is rejected unless listed.
        if (!word.starts_with("-")) {
            result.words.push_back(word);
        } else if (is_one_of(word, flags)) {
            result.flags.insert(word);
        } else {
            return not_understood(word);
        }
    }
    result.words.insert(result.words.end(), split.after.begin(), split.after.end());
    return result;
}

// Commands that take only flags: every word, "--" included, must be one.
std::expected<Positional, UsageError> flags_only(std::span<const std::string> args, Flags flags) {
    Positional result;
    for (const std::string& word : args) {
        if (!is_one_of(word, flags)) return not_understood(word);
        result.flags.insert(word);
    }
    return result;
}

// Takes every `name value` (and `name=value`) out of `words`, each value
// checked by `check` as it is taken; the last one counts.
template <class T>
std::expected<std::optional<T>, UsageError> take_option(
    Words& words, std::string_view name,
    const std::function<std::expected<T, UsageError>(std::string_view)>& check) {
    // Unmatched words are kept in order and written back into `words`, so a later positional()
    // never sees the option or its value. The word after the name is taken whatever it is.
    // Example: "--copies 3 --copies=5" yields 5.
    std::optional<T> value;
    Words rest;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::string_view text;
        if (word == name) {
            // A name as the last word has nothing to take.
            if (i + 1 == words.size()) return usage(fmt::format("{} needs a value", word));
            text = words[++i];
        } else if (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=') {
            text = word.substr(name.size() + 1);
        } else {
            rest.push_back(words[i]);
            continue;
        }
        // Each value is checked even if a later one replaces it, so a bad earlier value still ends
        // parsing.
        value = TRY(check(text));
    }
    words = std::move(rest);
    return value;
}

std::expected<uint64_t, UsageError> size_value(std::string_view text) {
    auto size = parse_size(text);
    // Prefixes the SizeError's own message with the quoted text.
    if (!size) return usage(fmt::format("\"{}\": {}", text, size.error().message()));
    return *size;
}

std::expected<uint32_t, UsageError> copies_value(std::string_view text) {
    // With a maximum of 20 the range is 0 to 20, and parse_count's leading "+" is accepted here
    // too.
    auto copies = parse_count(text, 20);
    if (!copies) return usage("--copies takes a number from 0 to 20");
    return static_cast<uint32_t>(*copies);
}

std::expected<Access, UsageError> access_value(std::string_view text) {
    // Lowering lets "ALL" or "Me" match, while the message quotes the text as typed.
    std::string lower = base::ascii_lowered(text);
    if (lower == "me") return Access::me;
    if (lower == "all") return Access::all;
    return usage(fmt::format("--access is me or all, not \"{}\"", text));
}

// Splits at every comma and keeps empty pieces: "a,,b" gives a, "", b; "a," gives a, ""; and ""
// gives one empty piece.
Words comma_list(std::string_view text) {
    Words pieces;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // When no comma is left, npos - start is still a count reaching past the end, which substr
        // clamps to the rest.
        pieces.emplace_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) return pieces;
        start = comma + 1;
    }
}

// ---------------------------------------------------------------- create

enum class CreateOption {
    template_name, size, name, mount, access, folders, redirect, seed, copies,
    startup, keep_files, json,
};

struct CreateOptionName {
    std::string_view name;
    CreateOption option;
    // Whether the option reads a value from "=" or from the next word.
    bool takes_value;
};

// Several spellings share one option, and "-m", "--mount" and "--folder" all set the mount. Lookup
// is linear and exact.
constexpr CreateOptionName kCreateOptions[] = {
    {"-t", CreateOption::template_name, true}, {"--template", CreateOption::template_name, true},
    {"-s", CreateOption::size, true},          {"--size", CreateOption::size, true},
    {"-n", CreateOption::name, true},          {"--name", CreateOption::name, true},
    {"-m", CreateOption::mount, true},         {"--mount", CreateOption::mount, true},
    {"--folder", CreateOption::mount, true},   {"--access", CreateOption::access, true},
    {"--folders", CreateOption::folders, true}, {"--redirect", CreateOption::redirect, true},
    {"--seed", CreateOption::seed, true},      {"--copies", CreateOption::copies, true},
    {"--startup", CreateOption::startup, false}, {"--keep-files", CreateOption::keep_files, false},
    {"--json", CreateOption::json, false},
};

const CreateOptionName* find_create_option(std::string_view name) {
    for (const CreateOptionName& option : kCreateOptions)
        if (option.name == name) return &option;
    return nullptr;
}

// Each option assigns, so a repeat keeps the last one. --redirect is the exception: it appends, so
// "--redirect a,b --redirect c" gives a, b, c. The flag options only set true.
std::expected<void, UsageError> set_create_option(command::Create& create, CreateOption option,
                                                  std::string_view value) {
    switch (option) {
    case CreateOption::template_name: create.template_name = std::string(value); break;
    case CreateOption::size: create.size = TRY(size_value(value)); break;
    case CreateOption::name: create.name = std::string(value); break;
    case CreateOption::mount: create.mount = std::string(value); break;
    case CreateOption::access: create.access = TRY(access_value(value)); break;
    case CreateOption::folders: create.folders = comma_list(value); break;
    case CreateOption::redirect: {
        Words items = comma_list(value);
        create.redirects.insert(create.redirects.end(), items.begin(), items.end());
        break;
    }
    case CreateOption::seed: create.seed = std::string(value); break;
    case CreateOption::copies: create.copies = TRY(copies_value(value)); break;
    case CreateOption::startup: create.startup = true; break;
    case CreateOption::keep_files: create.keep_files = true; break;
    case CreateOption::json: create.json = true; break;
    }
    return {};
}

// Create takes no plain words: every word before "--" must be an option or an option's value, and
// any word after "--" is rejected.
Parsed parse_create(std::span<const std::string> args) {
    Split split = split_at_dashes(args);
    command::Create create;
    const Words& words = split.before;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::string_view name = word;
        std::optional<std::string_view> value;
        // Only long options carry their value after "=".
        if (size_t equals = word.find('='); word.starts_with("--") && equals != std::string_view::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
        }
        const CreateOptionName* option = find_create_option(name);
        if (!option) return usage(fmt::format("create does not take \"{}\"", word));
        if (!option->takes_value && value) return usage(fmt::format("{} takes no value", name));
        if (option->takes_value && !value) {
            if (i + 1 == words.size()) return usage(fmt::format("{} needs a value", word));
            // The next word is taken even when it starts with "-", so "-n -x" names the disk "-x".
            value = words[++i];
        }
        // The empty default is reached only by flag options, which ignore it.
        TRY(set_create_option(create, option->option, value.value_or("")));
    }
    if (!split.after.empty()) return usage(fmt::format("create does not take \"{}\"", split.after.front()));
    // Checked after every option is read, so the order of -n and -m does not matter.
    if (create.name && create.mount)
        return usage("a disk at a folder is named as the folder: give -n or -m, not both");
    return create;
}

// ---------------------------------------------------------------- disks

Parsed parse_list(std::span<const std::string> args) {
    // Only flags are accepted; a repeated flag is fine, but a bare "--" is rejected.
    Positional p = TRY(flags_only(args, {"--json", "--bytes"}));
    return command::List{.json = p.has({"--json"}), .bytes = p.has({"--bytes"})};
}

Parsed parse_status(std::span<const std::string> args) {
    Positional p = TRY(flags_only(args, {"--json", "--bytes"}));
    return command::Status{.json = p.has({"--json"}), .bytes = p.has({"--bytes"})};
}

Parsed parse_eject(std::span<const std::string> args) {
    // --all with no disk words gives EjectAll; disk words without --all give Eject for each word.
    // --force applies to either form.
    Positional p = TRY(positional(split_at_dashes(args), {"--force", "-f", "--all", "-a"}));
    bool force = p.has({"--force", "-f"});
    bool all = p.has({"--all", "-a"});
    if (all && !p.words.empty()) return usage("eject takes disks or --all, not both");
    if (all) return command::EjectAll{.force = force};
    if (p.words.empty()) return usage("which disk? eject <name|folder|id>, or --all");
    return command::Eject{.disks = p.words, .force = force};
}

Parsed parse_erase(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {"--yes", "-y"}));
    // The disk count is checked before --yes, so a missing disk is reported first.
    if (p.words.size() != 1) return usage("which disk? erase <disk> --yes");
    if (!p.has({"--yes", "-y"})) return usage("erase deletes every file on the disk: add --yes");
    return command::Erase{.disk = p.words[0]};
}

// The size comes either from --size/-s before "--" or as the second plain word: "resize d 8G" and
// "resize d --size 8G" give the same command. "--size=8G" starts with "-" but is not a listed
// word, so it is rejected.
Parsed parse_resize(std::span<const std::string> args) {
    Split split = split_at_dashes(args);
    Words words;
    std::optional<uint64_t> size;
    for (size_t i = 0; i < split.before.size(); ++i) {
        const std::string& word = split.before[i];
        if (word == "--size" || word == "-s") {
            if (i + 1 == split.before.size()) return usage(fmt::format("{} needs a value", word));
            // The next word is taken even if it looks like an option, and a repeated --size keeps
            // the last.
            size = TRY(size_value(split.before[++i]));
        } else if (word.starts_with("-")) {
            return usage(fmt::format("resize does not take {}", word));
        } else {
            words.push_back(word);
        }
    }
    words.insert(words.end(), split.after.begin(), split.after.end());
    if (words.empty()) return usage("which disk? resize <disk> --size 8G");
    if (size) {
        // With --size given, a second word is an error rather than a second size.
        if (words.size() != 1) return usage("resize takes one disk and a size");
        return command::Resize{.disk = words[0], .size = *size};
    }
    if (words.size() == 1) return usage("what size? resize <disk> --size 8G");
    if (words.size() > 2) return usage("resize takes one disk and a size");
    return command::Resize{.disk = words[0], .size = TRY(size_value(words[1]))};
}

Parsed parse_rename(std::span<const std::string> args) {
    // No flags are accepted, so a new name beginning with "-" must come after "--", as in "rename
    // d -- -x".
    Positional p = TRY(positional(split_at_dashes(args), {}));
    if (p.words.size() != 2) return usage("rename <disk> <name>, the name in quotes if it has spaces");
    return command::Rename{.disk = p.words[0], .name = p.words[1]};
}

Parsed parse_folders(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {"--none"}));
    bool none = p.has({"--none"});
    // With --none, only the disk may be given; otherwise the disk and at least one folder are
    // needed. With --none the folder slice below is empty.
    if (none ? p.words.size() != 1 : p.words.size() < 2)
        return usage("folders <disk> <folder>..., or folders <disk> --none");
    return command::Folders{.disk = p.words[0], .folders = Words(p.words.begin() + 1, p.words.end())};
}

Parsed parse_seed(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {"--none"}));
    bool none = p.has({"--none"});
    if (p.words.size() != (none ? 1u : 2u)) return usage("seed <disk> <folder>, or seed <disk> --none");
    // With --none the folder stays unset.
    if (none) return command::Seed{.disk = p.words[0]};
    return command::Seed{.disk = p.words[0], .folder = p.words[1]};
}

Parsed parse_keep(std::span<const std::string> args) {
    Split split = split_at_dashes(args);
    // --copies and its value are taken out first; otherwise positional() would reject "--copies"
    // as not understood.
    auto copies = TRY(take_option<uint32_t>(split.before, "--copies", copies_value));
    Positional p = TRY(positional(split, {"--off"}));
    bool off = p.has({"--off"});
    // Exactly one disk is required, and --off cannot come with --copies. The keep field is true
    // unless --off is given.
    if (p.words.size() != 1 || (off && copies)) return usage("keep <disk> [--copies N], or keep <disk> --off");
    return command::Keep{.disk = p.words[0], .copies = copies, .keep = !off};
}

Parsed parse_save(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {"--no-encryption", "--password-stdin", "--force"}));
    bool no_encryption = p.has({"--no-encryption"});
    bool password_stdin = p.has({"--password-stdin"});
    // One word and no flags at all means SaveKept. One word with any flag falls through to the
    // two-word check and fails.
    if (p.words.size() == 1 && p.flags.empty()) return command::SaveKept{.disk = p.words[0]};
    if (p.words.size() != 2)
        return usage("save <disk> <file> [--no-encryption] [--password-stdin] [--force], or save <disk>");
    if (no_encryption && password_stdin)
        return usage("--no-encryption saves the files without a password, which --password-stdin would give");
    // --no-encryption, else --password-stdin, else asking; the two flags together were already
    // refused.
    PasswordMode mode = no_encryption    ? PasswordMode::none
                        : password_stdin ? PasswordMode::standard_input
                                         : PasswordMode::ask;
    return command::SaveFile{
        .disk = p.words[0], .file = p.words[1], .force = p.has({"--force"}), .password = mode};
}

Parsed parse_load(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {"--password-stdin", "--yes", "-y"}));
    bool password_stdin = p.has({"--password-stdin"});
    // With only a file, no --yes is needed.
    if (p.words.size() == 1) return command::Load{.file = p.words[0], .password_stdin = password_stdin};
    if (p.words.size() != 2) return usage("load <file> [<disk> --yes] [--password-stdin]");
    // Naming a target disk requires --yes, since its current files are replaced.
    if (!p.has({"--yes", "-y"}))
        return usage("loading the files onto a disk deletes those on it now: add --yes");
    return command::Load{.file = p.words[0], .disk = p.words[1], .password_stdin = password_stdin};
}

std::expected<uint32_t, UsageError> restore_value(std::string_view text) {
    // Any number from 1 up to UINT32_MAX; zero is refused separately.
    auto number = parse_count(text, UINT32_MAX);
    if (!number || *number == 0) return usage("--restore takes a copy's number, 1 for the last");
    return static_cast<uint32_t>(*number);
}

Parsed parse_copies(std::span<const std::string> args) {
    Split split = split_at_dashes(args);
    // --restore is taken out before positional(), as in parse_keep.
    auto restore = TRY(take_option<uint32_t>(split.before, "--restore", restore_value));
    Positional p = TRY(positional(split, {"--json", "--yes", "--force", "--keep-current"}));
    bool keep_current = p.has({"--keep-current"});
    // Exactly one disk is required, and --keep-current cannot come with --restore.
    if (p.words.size() != 1 || (keep_current && restore))
        return usage(
            "copies <disk> [--json], copies <disk> --restore N --yes [--force], or copies <disk> "
            "--keep-current");
    const std::string& disk = p.words[0];
    if (restore) {
        // A restore needs --yes; --force is read only in this form.
        if (!p.has({"--yes"})) return usage("bringing a copy back deletes the files on the disk now: add --yes");
        return command::CopiesRestore{.disk = disk, .number = *restore, .force = p.has({"--force"})};
    }
    if (keep_current) return command::CopiesKeepCurrent{.disk = disk};
    return command::Copies{.disk = disk, .json = p.has({"--json"})};
}

Parsed parse_grow(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {"--dry-run"}));
    if (p.words.size() != 1) return usage("which disk? grow <disk> [--dry-run]");
    return command::Grow{.disk = p.words[0], .dry_run = p.has({"--dry-run"})};
}

Parsed parse_space(std::span<const std::string> args) {
    Split split = split_at_dashes(args);
    command::Space space;
    Words words;
    for (size_t i = 0; i < split.before.size(); ++i) {
        const std::string& word = split.before[i];
        // Only the spaced form is read: "--count=5" starts with "-" and is rejected below. A
        // repeated count keeps the last.
        if (word == "-n" || word == "--count") {
            if (i + 1 == split.before.size()) return usage(fmt::format("{} needs a value", word));
            const std::string& value = split.before[++i];
            auto count = parse_count(value);
            if (!count) return usage(fmt::format("{} takes a number, not \"{}\"", word, value));
            space.count = *count;
        } else if (word == "--json") {
            space.json = true;
        } else if (word.starts_with("-")) {
            return usage(fmt::format("space does not take {}", word));
        } else {
            words.push_back(word);
        }
    }
    words.insert(words.end(), split.after.begin(), split.after.end());
    // One disk, optionally followed by one folder.
    if (words.empty() || words.size() > 2) return usage("which disk? space <disk> [folder]");
    space.disk = words[0];
    if (words.size() == 2) space.folder = words[1];
    return space;
}

Parsed parse_bench(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {"--compare"}));
    if (p.words.size() != 1) return usage("which disk? bench <disk> [--compare]");
    return command::Bench{.disk = p.words[0], .compare = p.has({"--compare"})};
}

// No "--" split happens here, so "--" and any plain word are rejected.
Parsed parse_history(std::span<const std::string> args) {
    command::History history;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--json") {
            history.json = true;
        } else if (word == "--hours") {
            if (i + 1 == args.size()) return usage("--hours needs a value");
            // The maximum of 24 plus the zero check give 1 to 24.
            auto hours = parse_count(args[++i], 24);
            if (!hours || *hours == 0) return usage("--hours is 1 to 24");
            history.hours = static_cast<uint32_t>(*hours);
        } else {
            return usage(fmt::format("history does not take \"{}\"", word));
        }
    }
    return history;
}

std::expected<uint32_t, UsageError> top_count_value(std::string_view text) {
    // Zero is accepted here, unlike --restore.
    auto count = parse_count(text, UINT32_MAX);
    if (!count) return usage(fmt::format("--count takes a number, not \"{}\"", text));
    return static_cast<uint32_t>(*count);
}

Parsed parse_top(std::span<const std::string> args) {
    Split split = split_at_dashes(args);
    // Both spellings are taken out in turn, and anything still left before "--" is rejected.
    auto count = TRY(take_option<uint32_t>(split.before, "--count", top_count_value));
    auto n = TRY(take_option<uint32_t>(split.before, "-n", top_count_value));
    if (!split.before.empty()) return not_understood(split.before.front());
    // --count wins over -n in either order: "-n 3 --count 5" and "--count 5 -n 3" both give 5.
    return command::Top{.count = count ? count : n};
}

Parsed parse_reset(std::span<const std::string> args) {
    Positional p = TRY(flags_only(args, {"--yes", "-y", "--force", "-f"}));
    // Without --yes nothing is reset.
    if (!p.has({"--yes", "-y"}))
        return usage(
            "reset ejects your disks and removes your startup disks, their copies and your templates: "
            "add --yes");
    return command::Reset{.force = p.has({"--force", "-f"})};
}

// ---------------------------------------------------------------- groups

Parsed parse_startup(std::span<const std::string> args) {
    Split split = split_at_dashes(args);
    // --json is picked out from anywhere before "--". Other option-like words are not checked and
    // count as words, so "startup add -x" adds a disk named "-x".
    bool json = split.has_before("--json");
    Words words;
    std::ranges::copy_if(split.before, std::back_inserter(words), [](const std::string& w) { return w != "--json"; });
    words.insert(words.end(), split.after.begin(), split.after.end());
    // No words, or just "list", gives the list.
    if (words.empty() || (words.size() == 1 && words[0] == "list")) return command::StartupList{.json = json};
    if (words.size() == 2) {
        if (words[0] == "add") return command::StartupAdd{.disk = words[1]};
        // "rm" is accepted here as a spelling of remove.
        if (words[0] == "remove" || words[0] == "rm") return command::StartupRemove{.disk = words[1]};
        if (words[0] == "create") return command::StartupCreate{.name = words[1]};
    }
    return usage("startup [list | add <disk> | remove <disk> | create <name>]");
}

Parsed parse_template(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {"--json"}));
    const Words& w = p.words;
    // No words, or just "list", gives the list; save takes a disk and an optional name.
    if (w.empty() || (w.size() == 1 && w[0] == "list")) return command::TemplateList{.json = p.has({"--json"})};
    if (w[0] == "save" && w.size() == 2) return command::TemplateSave{.disk = w[1]};
    if (w[0] == "save" && w.size() == 3) return command::TemplateSave{.disk = w[1], .name = w[2]};
    if ((w[0] == "remove" || w[0] == "rm") && w.size() == 2) return command::TemplateRemove{.name = w[1]};
    return usage("template [list [--json] | save <disk> [name] | remove <name>]");
}

Parsed parse_settings(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {}));
    const Words& w = p.words;
    // Exactly a verb and a file; nothing else is accepted.
    if (w.size() == 2 && w[0] == "export") return command::SettingsExport{.file = w[1]};
    if (w.size() == 2 && w[0] == "import") return command::SettingsImport{.file = w[1]};
    return usage("settings export <file>, or settings import <file>");
}

Parsed parse_update(std::span<const std::string> args) {
    Positional p = TRY(flags_only(args, {"--check"}));
    // --check only asks, instead of updating.
    return command::Update{.check_only = p.has({"--check"})};
}

Parsed parse_redirect(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {}));
    const Words& w = p.words;
    // add and remove need a disk and at least one folder; every word after the disk is a folder.
    if (w.empty() || (w.size() == 1 && w[0] == "list")) return command::RedirectList{};
    if (w.size() == 1 && w[0] == "apps") return command::RedirectApps{};
    if (w.size() >= 3 && w[0] == "add") return command::RedirectAdd{.disk = w[1], .folders = Words(w.begin() + 2, w.end())};
    if (w.size() >= 3 && (w[0] == "remove" || w[0] == "rm"))
        return command::RedirectRemove{.disk = w[1], .folders = Words(w.begin() + 2, w.end())};
    return usage("redirect [list | apps | add <disk> <folder>... | remove <disk> <folder>...]");
}

Parsed parse_completion(std::span<const std::string> args) {
    Positional p = TRY(positional(split_at_dashes(args), {}));
    // The shell name is matched exactly, so "Bash" is refused.
    if (p.words.size() != 1 || !is_one_of(p.words[0], {"bash", "zsh", "fish"}))
        return usage("completion bash|zsh|fish");
    return command::Completion{.shell = p.words[0]};
}

// The completion scripts hand over the shell's words untouched, "--"
// included, so nothing is split here.
Parsed parse_complete(std::span<const std::string> args) {
    // --words needs at least two words after it. One argument is the line; "--plain" plus a line
    // is checked before the general two-argument form, so "--plain" is never read as the line.
    if (args.size() >= 3 && args[0] == "--words") return command::CompleteWords{.words = Words(args.begin() + 1, args.end())};
    if (args.size() == 1) return command::Complete{.line = args[0]};
    if (args.size() == 2 && args[0] == "--plain") return command::Complete{.line = args[1], .plain = true};
    if (args.size() == 2) return command::Complete{.line = args[0], .word_breaks = args[1]};
    return usage("__complete [--plain] <line> [<word breaks>] | --words <word>...");
}

Parsed parse_put_right(std::span<const std::string> args) {
    // An empty flag list means any word at all is rejected.
    TRY(flags_only(args, {}));
    return command::PutRight{};
}

// help and version ignore any words that follow.
Parsed parse_help(std::span<const std::string>) { return command::Help{}; }
Parsed parse_version(std::span<const std::string>) { return command::Version{}; }

struct CommandWord {
    std::string_view word;
    Parsed (*parse)(std::span<const std::string>);
};

// Searched in order with an exact, case-sensitive match.
constexpr CommandWord kCommandWords[] = {
    {"create", parse_create},     {"list", parse_list},         {"status", parse_status},
    {"eject", parse_eject},       {"erase", parse_erase},       {"resize", parse_resize},
    {"rename", parse_rename},     {"folders", parse_folders},   {"seed", parse_seed},
    {"keep", parse_keep},         {"save", parse_save},         {"load", parse_load},
    {"copies", parse_copies},     {"grow", parse_grow},         {"space", parse_space},
    {"bench", parse_bench},       {"history", parse_history},   {"top", parse_top},
    {"reset", parse_reset},       {"startup", parse_startup},   {"template", parse_template},
    {"settings", parse_settings}, {"update", parse_update},     {"redirect", parse_redirect},
    {"completion", parse_completion}, {"__complete", parse_complete},
    {"__put-right", parse_put_right}, {"help", parse_help},     {"version", parse_version},
};

// Resolution is a single step: each alias names a command word directly. This makes "-h",
// "--help", "-V" and "--version" work as first words.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"ls", "list"},    {"rm", "eject"},    {"detach", "eject"}, {"du", "space"},
    {"clear", "erase"}, {"new", "create"}, {"-h", "help"},      {"--help", "help"},
    {"-V", "version"}, {"--version", "version"}, {"upgrade", "update"},
};

// A word that is not an alias is returned unchanged.
std::string_view unalias(std::string_view word) {
    for (auto [alias, name] : kAliases)
        if (alias == word) return name;
    return word;
}

}  // namespace

// The returned view points either into the alias table or into the caller's word, so it lives no
// longer than that word.
std::string_view command_word(std::string_view word) { return unalias(word); }

// No words gives help. The error quotes the word as typed, not its alias target, and subspan(1)
// drops the command word before the command's parser sees the rest.
std::expected<Command, UsageError> parse(const std::vector<std::string>& args) {
    if (args.empty()) return command::Help{};
    std::string_view word = unalias(args[0]);
    for (const CommandWord& command : kCommandWords)
        if (command.word == word) return command.parse(std::span(args).subspan(1));
    return usage(fmt::format("there is no command \"{}\"", args[0]));
}

// Allows one leading "+", then only ASCII digits, so "", "-1", " 5", "1e3" and "++5" all fail.
// from_chars reports values beyond uint64 as an error, and anything above max fails too: "+20"
// with max 20 gives 20, "21" gives nothing.
std::optional<uint64_t> parse_count(std::string_view text, uint64_t max) {
    if (text.starts_with("+")) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::string SizeError::message() const {
    switch (kind) {
    case Kind::empty: return "no size given";
    case Kind::not_a_number: return "the size is not a number";
    case Kind::unknown_unit: return fmt::format("unknown unit \"{}\"; use K, M, G or T", unit);
    case Kind::not_positive: return "the size must be more than zero";
    case Kind::too_large: return "the size is too large";
    }
    // Reached only for a kind outside the enum's named values.
    return {};
}

namespace {

// Units are case-insensitive and all binary, so "KB" and "KiB" both mean 1024. A bare number is
// mebibytes: "512" is 512 × 2^20 bytes.
std::optional<double> unit_factor(std::string_view unit) {
    std::string upper = ascii_upper(unit);
    if (upper.empty()) return 1024.0 * 1024;
    if (upper == "B") return 1.0;
    if (upper == "K" || upper == "KB" || upper == "KIB") return 1024.0;
    if (upper == "M" || upper == "MB" || upper == "MIB") return 1024.0 * 1024;
    if (upper == "G" || upper == "GB" || upper == "GIB") return 1024.0 * 1024 * 1024;
    if (upper == "T" || upper == "TB" || upper == "TIB") return 1024.0 * 1024 * 1024 * 1024;
    return std::nullopt;
}

// The number part of a size, "," read as ".". A number too long for a double
// is infinite when it has a non-zero digit before the point, else zero.
std::optional<double> size_number(std::string number) {
    std::ranges::replace(number, ',', '.');
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                        std::chars_format::fixed);
    if (end != number.data() + number.size() || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // With no point, find gives npos and the whole string is the whole part.
        std::string_view whole = std::string_view(number).substr(0, number.find('.'));
        bool large = whole.find_first_not_of('0') != std::string_view::npos;
        return large ? HUGE_VAL : 0.0;
    }
    return value;
}

}  // namespace

// Space around the text is trimmed. The leading run of digits, commas and points is the number,
// and the trimmed remainder is the unit. "1.5 G" gives 1.5 × 2^30 = 1610612736. "-1G" has an empty
// number and is not a number.
std::expected<uint64_t, SizeError> parse_size(std::string_view text) {
    using Kind = SizeError::Kind;
    std::string_view trimmed = trim_space(text);
    if (trimmed.empty()) return std::unexpected(SizeError{Kind::empty, {}});
    // A text starting with anything else gives length 0 and an empty number.
    size_t length = trimmed.find_first_not_of("0123456789,.");
    if (length == std::string_view::npos) length = trimmed.size();
    auto number = size_number(std::string(trimmed.substr(0, length)));
    if (!number) return std::unexpected(SizeError{Kind::not_a_number, {}});
    std::string_view unit = trim_space(trimmed.substr(length));
    auto factor = unit_factor(unit);
    if (!factor) return std::unexpected(SizeError{Kind::unknown_unit, std::string(unit)});
    // Rounding to the nearest byte comes before the range checks, so "0.5 B" becomes 1 and is
    // accepted, while "0.4 B" becomes 0.
    double bytes = std::round(*number * *factor);
    // The too-large check comes first, so an infinite number is reported as too large rather than
    // as not positive; 2^64 and above do not fit.
    if (!std::isfinite(bytes) || bytes >= 18446744073709551616.0) return std::unexpected(SizeError{Kind::too_large, {}});
    if (bytes < 1) return std::unexpected(SizeError{Kind::not_positive, {}});
    return static_cast<uint64_t>(bytes);
}

}  // namespace cli
