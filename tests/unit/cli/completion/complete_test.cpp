/*
 * Checks shell completion. candidates picks words for an argument list and current word from a
 * Sources of callbacks, and read_line splits a typed line the way bash would. arguments_of strips
 * leading assignments and the program name, and bash_form writes a candidate so the shell reads it
 * back as one word. answer_line and answer_words join these into newline-separated replies.
 */
#include "cli/completion/complete.h"

#include <gtest/gtest.h>

namespace cli::complete {
namespace {

using Words = std::vector<std::string>;

protocol::Disk disk(std::string name, uint32_t owner) {
    protocol::Disk value;
    value.name = std::move(name);
    value.owner = owner;
    return value;
}

protocol::StartupDisk startup(std::string name, bool mounted) {
    protocol::StartupDisk value;
    value.spec.name = std::move(name);
    value.mounted = mounted;
    return value;
}

// The caller is user 1000, with Build and "My Disk"; Shared is another's.
protocol::Status sample_status() {
    protocol::Status status;
    status.you = 1000;
    status.disks = {disk("Build", 1000), disk("Shared", 1001), disk("My Disk", 1000)};
    status.startup = {startup("Build", true), startup("Cache", false)};
    return status;
}

// Stands in for the daemon. status returns sample_status, or nothing when daemon is false, and
// counts each call so a test can see when the status was needed.
struct Fake {
    bool daemon = true;
    int status_asked = 0;

    // The callbacks capture this, so the Fake must outlive the Sources it returns.
    Sources sources() {
        return {
            .status = [this]() -> std::optional<protocol::Status> {
                ++status_asked;
                if (!daemon) return std::nullopt;
                return sample_status();
            },
            .template_titles = [] { return Words{"Browsers", "Developer", "npm", "Mine"}; },
            .own_template_titles = [] { return Words{"Mine"}; },
            .app_folders = [] { return Words{"Code", "Slack"}; },
        };
    }
};

struct Case {
    Words args;           // the complete arguments after the program
    std::string current;  // the word being completed
    Words want;
};

std::string show(const Case& c) {
    std::string text;
    for (const auto& word : c.args) text += "[" + word + "] ";
    return text + "<" + c.current + ">";
}

// A fresh Fake for each case keeps the status_asked counts of different cases apart.
void check(const std::vector<Case>& cases, bool daemon = true) {
    for (const Case& c : cases) {
        Fake fake{.daemon = daemon};
        EXPECT_EQ(candidates(c.args, c.current, fake.sources()), c.want) << show(c);
    }
}

// These are the fixed redirect names followed by app: plus each app folder from the sources, in
// that order.
const Words redirect_names = {"npm",   "yarn", "pip",        "cargo",  "gradle", "maven",   "go",
                              "nuget", "nuget-http", "chrome", "edge", "firefox", "app:Code", "app:Slack"};

// Matching is by case-insensitive prefix and keeps the command list's order, so "st" gives status
// before startup.
TEST(Complete, CommandWords) {
    check({
        {{}, "",
         {"create", "list", "status", "eject", "erase", "resize", "grow", "rename", "folders", "seed", "keep", "save",
          "load", "copies", "space", "bench", "history", "top", "reset", "startup", "template", "redirect",
          "settings", "update", "completion", "help"}},
        {{}, "ej", {"eject"}},
        {{}, "EJ", {"eject"}},
        {{}, "st", {"status", "startup"}},
        {{}, "s", {"status", "seed", "save", "space", "startup", "settings"}},
        {{}, "x", {}},
        // Aliases complete as their command; unknown words and hidden
        // commands offer nothing.
        {{"rm"}, "", {"Build", "My Disk", "--all", "--force"}},
        {{"ls"}, "", {"--json", "--bytes"}},
        {{"status", "--json"}, "--b", {"--bytes"}},
        {{"new"}, "--n", {"--name"}},
        {{"frobnicate"}, "", {}},
        {{"__complete"}, "", {}},
        {{"help"}, "", {}},
    });
}

// Size values come from a fixed list filtered by prefix, while template titles and redirect names
// come from the sources. A current word that starts like a path offers nothing, so the shell's own
// file names are used.
TEST(Complete, OptionValues) {
    check({
        {{"create", "-s"}, "", {"512M", "1G", "2G", "4G", "8G"}},
        {{"create", "--size"}, "1", {"1G"}},
        {{"resize", "Build", "--size"}, "", {"512M", "1G", "2G", "4G", "8G"}},
        {{"create", "-t"}, "", {"Browsers", "Developer", "npm", "Mine"}},
        {{"create", "--template"}, "d", {"Developer"}},
        {{"create", "--access"}, "", {"me", "all"}},
        {{"create", "--redirect"}, "", redirect_names},
        {{"create", "--redirect"}, "app:", {"app:Code", "app:Slack"}},
        {{"create", "--redirect"}, "n", {"npm", "nuget", "nuget-http"}},
        // A path is being typed: the shell's file names serve.
        {{"create", "--redirect"}, "~/", {}},
        {{"create", "--redirect"}, "./", {}},
        {{"create", "--redirect"}, "/tmp", {}},
        // Other options that take a value leave it to file names.
        {{"create", "--seed"}, "", {}},
        {{"create", "-n"}, "", {}},
        {{"top", "--count"}, "", {}},
        {{"copies", "Build", "--restore"}, "", {}},
        // A value already given: back to the options.
        {{"create", "-s", "2G"}, "--j", {"--json"}},
        // "-s" here is the name's value, not an option awaiting one.
        {{"create", "--name", "-s"}, "--j", {"--json"}},
        // After "--" an option's word is a positional word.
        {{"eject", "--", "-s"}, "", {"Build", "My Disk"}},
    });
}

// Only disks whose owner is status.you appear, so Shared is never offered. eject takes several
// disks, while erase and rename take one, after which only options or nothing remain. load takes a
// file first, then a disk.
TEST(Complete, DisksAndOptions) {
    check({
        {{"eject"}, "", {"Build", "My Disk", "--all", "--force"}},
        {{"eject"}, "b", {"Build"}},
        {{"eject"}, "my", {"My Disk"}},
        {{"eject"}, "-", {"--all", "--force"}},
        {{"eject", "Build"}, "", {"Build", "My Disk", "--all", "--force"}},
        // After "--" every word is a disk, dashes and all; no options.
        {{"eject", "--"}, "", {"Build", "My Disk"}},
        {{"eject", "--"}, "-", {}},
        {{"erase"}, "", {"Build", "My Disk", "--yes"}},
        {{"erase", "Build"}, "", {"--yes"}},
        {{"erase", "--yes"}, "", {"Build", "My Disk", "--yes"}},
        {{"rename"}, "", {"Build", "My Disk"}},
        {{"rename", "Build"}, "", {}},
        {{"space", "Build"}, "", {"--count", "--json"}},
        {{"space", "-n", "5"}, "B", {"Build"}},
        {{"keep", "Build"}, "--", {"--copies", "--off"}},
        {{"load"}, "", {"--password-stdin", "--yes"}},
        {{"load", "disk.vmem"}, "", {"Build", "My Disk", "--password-stdin", "--yes"}},
        {{"load", "disk.vmem", "Build"}, "", {"--password-stdin", "--yes"}},
        {{"create"}, "--s",
         {"--size", "--seed", "--startup"}},
        {{"create", "--"}, "", {}},
        {{"history"}, "", {"--hours", "--json"}},
        {{"update"}, "", {"--check"}},
    });
}

// startup remove lists every startup entry, while startup create lists only the unmounted ones
// (Cache). template remove offers only the caller's own templates.
TEST(Complete, Subcommands) {
    check({
        {{"startup"}, "", {"list", "add", "remove", "create"}},
        {{"startup", "add"}, "", {"Build", "My Disk"}},
        {{"startup", "remove"}, "", {"Build", "Cache"}},
        {{"startup", "rm"}, "c", {"Cache"}},
        {{"startup", "create"}, "", {"Cache"}},
        {{"startup", "list"}, "", {"--json"}},
        {{"startup", "remove"}, "-", {}},
        {{"template"}, "", {"list", "save", "remove"}},
        {{"template", "remove"}, "", {"Mine"}},
        {{"template", "save"}, "", {"Build", "My Disk"}},
        {{"template", "save", "Build"}, "", {"--json"}},
        {{"redirect"}, "", {"list", "apps", "add", "remove"}},
        {{"redirect", "add"}, "", {"Build", "My Disk"}},
        {{"redirect", "add", "Build"}, "", redirect_names},
        {{"redirect", "rm", "Build", "npm"}, "c", {"cargo", "chrome"}},
        {{"redirect", "apps"}, "", {}},
        {{"settings"}, "", {"export", "import"}},
        {{"completion"}, "", {"bash", "zsh", "fish"}},
        {{"completion", "bash"}, "", {}},
    });
}

// Without the daemon, disk and startup names drop out, but fixed words such as options and sizes
// stay.
TEST(Complete, DaemonStopped) {
    check(
        {
            {{"eject"}, "", {"--all", "--force"}},
            {{"startup", "remove"}, "", {}},
            {{"create", "-s"}, "", {"512M", "1G", "2G", "4G", "8G"}},
        },
        false);
}

// The status is fetched only when disk or startup names are needed. Command words, size values and
// options alone never call it.
TEST(Complete, DaemonAskedOnlyForDisks) {
    Fake commands;
    candidates({}, "", commands.sources());
    candidates({"create", "-s"}, "", commands.sources());
    candidates({"eject"}, "-", commands.sources());
    EXPECT_EQ(commands.status_asked, 0);
    Fake eject;
    candidates({"startup", "create"}, "", eject.sources());
    EXPECT_EQ(eject.status_asked, 1);
}

TEST(Complete, ReadsTheLineAsTheShellDoes) {
    struct LineCase {
        std::string line;
        TypedLine want;
    };
    // Each TypedLine holds the earlier words, the current word unquoted, the break point, the open
    // quote, and a last figure that is 1 for x' where the quote opens after one character. A
    // trailing backslash is dropped. Inside single quotes a backslash stays as it is; inside
    // double quotes it is removed only before a quote.
    std::vector<LineCase> cases = {
        {"volimo ej", {{"volimo"}, "ej", 0, 0, 0}},
        {"volimo ", {{"volimo"}, "", 0, 0, 0}},
        {"volimo  eject\tMy\\ Disk ", {{"volimo", "eject", "My Disk"}, "", 0, 0, 0}},
        {"volimo eject \"My", {{"volimo", "eject"}, "My", 0, '"', 0}},
        {"volimo eject 'a b'c", {{"volimo", "eject"}, "a bc", 0, 0, 0}},
        {"volimo eject \"a\\\"b\\x", {{"volimo", "eject"}, "a\"b\\x", 0, '"', 0}},
        {"volimo eject '\\", {{"volimo", "eject"}, "\\", 0, '\'', 0}},
        {"volimo eject x'", {{"volimo", "eject"}, "x", 0, '\'', 1}},
        {"volimo eject \"\" ", {{"volimo", "eject", ""}, "", 0, 0, 0}},
        {"volimo eject ab\\", {{"volimo", "eject"}, "ab", 0, 0, 0}},
        // Word breaks: after the character, but before "@" and "$".
        {"volimo redirect add B app:Co", {{"volimo", "redirect", "add", "B"}, "app:Co", 4, 0, 0}},
        {"volimo x a=b:c", {{"volimo", "x"}, "a=b:c", 4, 0, 0}},
        {"volimo x u@h", {{"volimo", "x"}, "u@h", 1, 0, 0}},
        {"volimo x a\\:b", {{"volimo", "x"}, "a:b", 0, 0, 0}},
        // A new command begins after these.
        {"ls; volimo li", {{"volimo"}, "li", 0, 0, 0}},
        {"cat x | volimo", {{}, "volimo", 0, 0, 0}},
        {"(volimo st", {{"volimo"}, "st", 0, 0, 0}},
        {"a&&volimo ", {{"volimo"}, "", 0, 0, 0}},
    };
    for (const LineCase& c : cases) EXPECT_EQ(read_line(c.line), c.want) << c.line;
    // A break set passed in replaces the default: "$" breaks before it, giving 1, and an empty set
    // never breaks.
    EXPECT_EQ(read_line("volimo x a$b", "$").break_point, 1u);
    EXPECT_EQ(read_line("volimo x a:b", "").break_point, 0u);
}

TEST(Complete, ArgumentsAfterTheProgram) {
    // Leading NAME=value words are skipped only when NAME starts with a letter or underscore and
    // holds only letters, digits and underscores. When no word is left for the program, the result
    // is nullopt.
    EXPECT_EQ(arguments_of({"volimo", "eject"}), (Words{"eject"}));
    EXPECT_EQ(arguments_of({"FOO=1", "_B2=x=y", "volimo", "st"}), (Words{"st"}));
    EXPECT_EQ(arguments_of({"FOO=1"}), std::nullopt);
    EXPECT_EQ(arguments_of({}), std::nullopt);
    // Not an assignment: the program.
    EXPECT_EQ(arguments_of({"2X=1", "a"}), (Words{"a"}));
    EXPECT_EQ(arguments_of({"=1", "a"}), (Words{"a"}));
    EXPECT_EQ(arguments_of({"A-B=1", "a"}), (Words{"a"}));
}

TEST(Complete, BashForms) {
    struct FormCase {
        std::string line;
        std::string candidate;
        std::string want;
    };
    std::vector<FormCase> cases = {
        {"volimo eject My", "My Disk", "My\\ Disk"},
        {"volimo eject \"My", "My Disk", "My Disk"},
        {"volimo eject 'My", "My Disk", "My Disk"},
        {"volimo eject x", "x$y`z\"!'(", "x\\$y\\`z\\\"\\!\\'\\("},
        {"volimo eject x", "a_-+.,/@%:=b", "a_-+.,/@%:=b"},
        {"volimo eject \"x", "x$y`z\"\\!", "x\\$y\\`z\\\"\\\\\"\\!\"\""},
        {"volimo eject 'x", "x'y", "x'\\''y"},
        // Letters of other scripts stay; other characters get a backslash.
        {"volimo eject d", "Dänisch—日本", "Dänisch\\—日本"},
        // Only what follows the break point or the quote is written.
        {"volimo redirect add B app:C", "app:Code", "Code"},
        {"volimo eject ab\"c", "abcd e", "cd e"},
        // The candidate's written form ends with the quote: one more.
        {"volimo eject 'x", "x'", "x'\\'''"},
        {"volimo eject \"x", "x!", "x\"\\!\"\""},
        // An escaped quote at the end counts too: readline would take it as the close.
        {"volimo eject \"x", "x\"", "x\\\"\""},
    };
    for (const FormCase& c : cases) EXPECT_EQ(bash_form(c.candidate, read_line(c.line)), c.want) << c.line;
}

TEST(Complete, WholeAnswers) {
    Fake fake;
    Sources sources = fake.sources();
    // With the third argument true, candidates come back as they are, without bash_form.
    EXPECT_EQ(answer_line("volimo eject My", std::nullopt, false, sources), "My\\ Disk\n");
    EXPECT_EQ(answer_line("volimo eject My", std::nullopt, true, sources), "My Disk\n");
    // With the default breaks, ":" ends a word, so only "Code" is written. A break set of just a
    // space writes "app:Code" whole.
    EXPECT_EQ(answer_line("FOO=1 volimo st", std::string(kDefaultWordBreaks), false, sources), "status\nstartup\n");
    EXPECT_EQ(answer_line("ls; volimo li", std::nullopt, false, sources), "list\n");
    // The program itself is being typed.
    EXPECT_EQ(answer_line("volim", std::nullopt, false, sources), "");
    EXPECT_EQ(answer_line("FOO=1 ", std::nullopt, false, sources), "");
    // bash's own breaks are used as given: without ":" the whole word goes.
    EXPECT_EQ(answer_line("volimo redirect add Build app:C", std::string(" "), false, sources), "app:Code\n");
    EXPECT_EQ(answer_line("volimo redirect add Build app:C", std::nullopt, false, sources), "Code\n");

    // answer_words takes words already split, and the last one is the word being completed. When
    // that word is the program name itself, or there are no words, the reply is empty.
    EXPECT_EQ(answer_words({"volimo", "ej"}, sources), "eject\n");
    EXPECT_EQ(answer_words({"FOO=1", "volimo", "eject", ""}, sources), "Build\nMy Disk\n--all\n--force\n");
    EXPECT_EQ(answer_words({"volimo"}, sources), "");
    EXPECT_EQ(answer_words({}, sources), "");
}

}  // namespace
}  // namespace cli::complete
