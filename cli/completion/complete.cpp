/*
 * Turns the words typed before the cursor into completion candidates. A fixed table says, for each
 * command, what its first positional word is and which subcommands and options it has. shape_of
 * reads the words after the command as the parser splits them, setting aside option values and
 * "--". values_of or by_first_word then chooses which names fit, fetched on demand through Names,
 * which asks the status source at most once. candidates keeps those that start with the current
 * word, ignoring ASCII case, and answer_line and answer_words wrap it for bash, zsh and fish as
 * one candidate a line.
 */
#include "cli/completion/complete.h"

#include <algorithm>
#include <span>

#include "cli/parse.h"

namespace cli::complete {

namespace {

using Words = std::vector<std::string>;

// What the first positional word of a command is.
enum class First { none, disks, disk, subcommand, file_then_disk };

// subcommands are offered only as the first positional word of a First::subcommand command;
// options are offered beside the names unless "--" was typed.
struct CommandInfo {
    std::string_view name;
    First first;
    std::vector<std::string_view> subcommands;
    std::vector<std::string_view> options;
};

// In the order the command word is completed.
const std::vector<CommandInfo>& command_table() {
    // Built once, on the first call, as a function-local static.
    static const std::vector<CommandInfo> table = {
        {"create", First::none, {},
         {"--template", "--size", "--name", "--mount", "--access", "--folders", "--redirect", "--seed", "--startup",
          "--keep-files", "--copies", "--json"}},
        {"list", First::none, {}, {"--json", "--bytes"}},
        {"status", First::none, {}, {"--json", "--bytes"}},
        {"eject", First::disks, {}, {"--all", "--force"}},
        {"erase", First::disk, {}, {"--yes"}},
        {"resize", First::disk, {}, {"--size"}},
        {"grow", First::disk, {}, {"--dry-run"}},
        {"rename", First::disk, {}, {}},
        {"folders", First::disk, {}, {"--none"}},
        {"seed", First::disk, {}, {"--none"}},
        {"keep", First::disk, {}, {"--copies", "--off"}},
        {"save", First::disk, {}, {"--no-encryption", "--password-stdin", "--force"}},
        {"load", First::file_then_disk, {}, {"--password-stdin", "--yes"}},
        {"copies", First::disk, {}, {"--json", "--restore", "--yes", "--force", "--keep-current"}},
        {"space", First::disk, {}, {"--count", "--json"}},
        {"bench", First::disk, {}, {"--compare"}},
        {"history", First::none, {}, {"--hours", "--json"}},
        {"top", First::none, {}, {"--count"}},
        {"reset", First::none, {}, {"--yes", "--force"}},
        {"startup", First::subcommand, {"list", "add", "remove", "create"}, {"--json"}},
        {"template", First::subcommand, {"list", "save", "remove"}, {"--json"}},
        {"redirect", First::subcommand, {"list", "apps", "add", "remove"}, {}},
        {"settings", First::subcommand, {"export", "import"}, {}},
        {"update", First::none, {}, {"--check"}},
        {"completion", First::subcommand, {"bash", "zsh", "fish"}, {}},
        {"help", First::none, {}, {}},
    };
    return table;
}

// The word after one of these is its value, never a positional word.
bool takes_value(std::string_view word) {
    // An option missing from this list is read as a flag, so the word after it counts as
    // positional.
    static constexpr std::string_view kOptions[] = {
        "-t", "--template", "-s", "--size", "-n", "--name", "-m", "--mount", "--folder", "--access",
        "--folders", "--redirect", "--seed", "--copies", "--restore", "--count", "--hours"};
    return std::ranges::find(kOptions, word) != std::end(kOptions);
}

constexpr std::string_view kNownRedirectNames[] = {"npm",   "yarn", "pip",   "cargo",      "gradle", "maven",
                                                     "go",    "nuget", "nuget-http", "chrome", "edge",  "firefox"};

constexpr std::string_view kSizes[] = {"512M", "1G", "2G", "4G", "8G"};

const CommandInfo* info_of(std::string_view word) {
    // The typed word goes through command_word before the lookup; no match gives nullptr, and
    // candidates then offers nothing.
    std::string_view name = command_word(word);
    for (const CommandInfo& info : command_table())
        if (info.name == name) return &info;
    return nullptr;
}

// The arguments after the command word, as the parser will split them.
struct Shape {
    Words positional;
    bool dashes = false;                         // "--" was typed
    std::optional<std::string> awaiting_value;  // the last word is an option whose value comes next
};

// Example: after the command, ["--size", "2G", "d"] gives positional ["d"]. ["d", "--size"] gives
// positional ["d"] with awaiting_value "--size", so that option's values are offered. Options that
// take no value are dropped.
Shape shape_of(std::span<const std::string> rest) {
    Shape shape;
    bool value_next = false;
    for (const std::string& word : rest) {
        // After "--" every word is positional, even one that starts with "-".
        if (shape.dashes) {
            shape.positional.push_back(word);
            continue;
        }
        if (value_next) {
            value_next = false;
            shape.awaiting_value.reset();
            continue;
        }
        if (word == "--") {
            shape.dashes = true;
        } else if (word.starts_with("-")) {
            if (takes_value(word)) {
                value_next = true;
                shape.awaiting_value = word;
            }
        } else {
            shape.positional.push_back(word);
        }
    }
    if (shape.dashes) shape.awaiting_value.reset();
    return shape;
}
// Only ASCII A to Z are folded, so matching ignores case for ASCII letters alone; bytes of other
// characters compare as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The names, asked for once however many kinds of them a completion needs.
class Names {
public:
    Names(const Sources& sources, std::string_view current, bool dashes)
        : sources_(sources),
          current_(current),
          // A word that begins with "-" is an option unless "--" came before.
          disks_allowed_(dashes || !current.starts_with("-")) {}

    Words own_disks() {
        Words names;
        if (!disks_allowed_) return names;
        // Only disks whose owner equals the status's you are offered.
        if (const protocol::Status* now = status())
            for (const protocol::Disk& disk : now->disks)
                if (disk.owner == now->you) names.push_back(disk.name);
        return names;
    }

    enum class Startup { absent, all };
    Words startup_disks(Startup which) {
        Words names;
        if (!disks_allowed_) return names;
        // Startup::absent keeps disks that are neither mounted nor being made; these are the ones
        // offered after "startup create".
        if (const protocol::Status* now = status())
            for (const protocol::StartupDisk& disk : now->startup)
                if (which == Startup::all || (!disk.mounted && !disk.making)) names.push_back(disk.spec.name);
        return names;
    }

    Words redirect_names() {
        Words names;
        // A path is being typed: the shell's file names serve better.
        if (current_.starts_with("/") || current_.starts_with("~") || current_.starts_with(".")) return names;
        for (std::string_view name : kNownRedirectNames) names.emplace_back(name);
        // Each app folder is offered with an "app:" prefix.
        if (sources_.app_folders)
            for (const std::string& folder : sources_.app_folders()) names.push_back("app:" + folder);
        return names;
    }

    Words templates() { return sources_.template_titles ? sources_.template_titles() : Words{}; }
    Words own_templates() { return sources_.own_template_titles ? sources_.own_template_titles() : Words{}; }

private:
    // The status source is called at most once per Names; a source that gave nothing is not asked
    // again.
    const protocol::Status* status() {
        if (!asked_) {
            asked_ = true;
            if (sources_.status) status_ = sources_.status();
        }
        return status_ ? &*status_ : nullptr;
    }

    // A reference, so the Sources must outlive this object, as they do inside candidates.
    const Sources& sources_;
    std::string current_;
    bool disks_allowed_;
    bool asked_ = false;
    std::optional<protocol::Status> status_;
};

void append(Words& to, const Words& more) { to.insert(to.end(), more.begin(), more.end()); }
template <class Range>
void append_views(Words& to, const Range& more) {
    for (std::string_view word : more) to.emplace_back(word);
}

// Options that take a value but have no known choices, such as --name or --count, offer nothing.
Words values_of(std::string_view option, Names& names) {
    Words found;
    if (option == "-s" || option == "--size") append_views(found, kSizes);
    else if (option == "-t" || option == "--template") found = names.templates();
    else if (option == "--access") found = {"me", "all"};
    else if (option == "--redirect") found = names.redirect_names();
    return found;
}

// A command with a subcommand: what comes after the subcommand word, or
// nothing when its names do not apply.
std::optional<Words> after_subcommand(std::string_view command, const Words& positional, Names& names) {
    // Called only with at least one positional word, the subcommand itself.
    const std::string& sub = positional[0];
    // "rm" is taken as remove here, though only "remove" is offered as a subcommand.
    bool removing = sub == "remove" || sub == "rm";
    if (command == "startup" && positional.size() == 1) {
        if (removing) return names.startup_disks(Names::Startup::all);
        if (sub == "add") return names.own_disks();
        if (sub == "create") return names.startup_disks(Names::Startup::absent);
    }
    if (command == "template" && positional.size() == 1) {
        if (removing) return names.own_templates();
        if (sub == "save") return names.own_disks();
    }
    // For redirect add and remove, the first word after the subcommand is a disk and every later
    // one is a redirect name.
    if (command == "redirect" && (sub == "add" || removing)) {
        if (positional.size() == 1) return names.own_disks();
        return names.redirect_names();
    }
    // Nothing here makes the caller offer the command's options instead.
    return std::nullopt;
}

Words by_first_word(const CommandInfo& info, const Shape& shape, Names& names) {
    Words found;
    Words options;
    if (!shape.dashes) append_views(options, info.options);
    const Words& positional = shape.positional;
    switch (info.first) {
    case First::subcommand:
        if (positional.empty()) {
            append_views(found, info.subcommands);
            return found;
        }
        if (auto after = after_subcommand(info.name, positional, names)) return *after;
        return options;
    case First::disks:
        // Every positional word may be a disk, so names are offered again after each one.
        found = names.own_disks();
        break;
    case First::disk:
        if (positional.empty()) found = names.own_disks();
        break;
    case First::file_then_disk:
        // The first positional word is a file, for which no names are offered; disks are offered
        // for the second.
        if (positional.size() == 1) found = names.own_disks();
        break;
    case First::none:
        break;
    }
    append(found, options);
    return found;
}

std::string lines_of(const Words& candidates, const std::function<std::string(const std::string&)>& form) {
    std::string out;
    for (const std::string& candidate : candidates) {
        out += form(candidate);
        out += '\n';
    }
    return out;
}

}  // namespace
std::vector<std::string> candidates(const std::vector<std::string>& args, std::string_view current,
                                    const Sources& sources) {
    Words found;
    if (args.empty()) {
        for (const CommandInfo& info : command_table()) found.emplace_back(info.name);
    } else {
        const CommandInfo* info = info_of(args[0]);
        if (info == nullptr) return {};
        Shape shape = shape_of(std::span(args).subspan(1));
        // Names is built per call, so the status is asked at most once per completion.
        Names names(sources, current, shape.dashes);
        found = shape.awaiting_value ? values_of(*shape.awaiting_value, names) : by_first_word(*info, shape, names);
    }
    std::string typed = lower(current);
    // Example: current "St" keeps "status" and "startup" from the command words; an empty current
    // keeps every candidate.
    std::erase_if(found, [&](const std::string& candidate) { return !lower(candidate).starts_with(typed); });
    return found;
}
std::string answer_line(std::string_view line, const std::optional<std::string>& word_breaks, bool plain,
                        const Sources& sources) {
    TypedLine typed = read_line(line, word_breaks ? std::string_view(*word_breaks) : kDefaultWordBreaks);
    auto args = arguments_of(typed.words);
    // No program has been typed yet, so the answer is empty.
    if (!args) return {};
    Words found = candidates(*args, typed.current, sources);
    // zsh gets the candidates as they are; bash gets each one quoted by bash_form for where the
    // word began.
    if (plain) return lines_of(found, [](const std::string& candidate) { return candidate; });
    return lines_of(found, [&](const std::string& candidate) { return bash_form(candidate, typed); });
}

std::string answer_words(const std::vector<std::string>& words, const Sources& sources) {
    if (words.empty()) return {};
    // The last word is the one being completed, so only the words before it are read as complete.
    // For example, ["prog", "eject", ""] offers the user's own disks and eject's options.
    auto args = arguments_of(Words(words.begin(), words.end() - 1));
    if (!args) return {};
    return lines_of(candidates(*args, words.back(), sources), [](const std::string& candidate) { return candidate; });
}

}  // namespace cli::complete
