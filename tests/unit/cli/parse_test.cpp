/*
 * Feeds argument lists to parse and compares each result with the Command variant or the
 * UsageError message that is wanted, then checks parse_size, the size error messages and
 * parse_count on their own. Every command case goes through check: a wanted value must match the
 * variant's index and compare equal, and a wanted error must match its message word for word. The
 * cases fix the aliases, where options may stand, what "--" does, which options accept "=value",
 * which repeat wins, and the message for each wrong shape.
 */
#include "cli/parse.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

using namespace command;
using Args = std::vector<std::string>;

// Each case wants either a Command or a UsageError; fails builds the error side from a message.
struct Case {
    Args args;
    std::expected<Command, UsageError> want;
};

std::unexpected<UsageError> fails(std::string message) { return std::unexpected(UsageError{std::move(message)}); }

// Brackets show empty and spaced arguments in failure output.
std::string show(const Args& args) {
    std::string text;
    for (const auto& a : args) text += "[" + a + "] ";
    return text;
}

// The index is compared first so that a wrong kind of command is reported as such; the equality
// then needs Command's operator==.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        auto got = parse(c.args);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << show(c.args) << "-> " << got.error().message;
            EXPECT_EQ(got->index(), c.want->index()) << show(c.args);
            EXPECT_TRUE(*got == *c.want) << show(c.args);
        } else {
            // got->index() is only read when this assertion fails, that is when got holds a value.
            ASSERT_FALSE(got.has_value()) << show(c.args) << "-> variant " << got->index();
            EXPECT_EQ(got.error().message, c.want.error().message) << show(c.args);
        }
    }
}

// Command words match exactly and by case, so LIST, an empty word and "--" are unknown. help and
// version ignore whatever follows them, and clear takes -y like erase.
TEST(Parse, CommandWordsAndAliases) {
    check({
        {{}, Help{}},
        {{"help"}, Help{}},
        {{"help", "anything", "--x"}, Help{}},
        {{"-h"}, Help{}},
        {{"--help"}, Help{}},
        {{"version"}, Version{}},
        {{"-V", "extra"}, Version{}},
        {{"--version"}, Version{}},
        {{"ls"}, List{}},
        {{"list"}, List{}},
        {{"rm", "A"}, Eject{.disks = {"A"}}},
        {{"detach", "A"}, Eject{.disks = {"A"}}},
        {{"du", "A"}, Space{.disk = "A"}},
        {{"clear", "A", "-y"}, Erase{.disk = "A"}},
        {{"new"}, Create{}},
        {{"upgrade"}, Update{}},
        {{"update", "--check"}, Update{.check_only = true}},
        {{"frobnicate"}, fails("there is no command \"frobnicate\"")},
        {{"LIST"}, fails("there is no command \"LIST\"")},
        {{""}, fails("there is no command \"\"")},
        {{"--"}, fails("there is no command \"--\"")},
    });
}

// Commands that take only flags refuse positional words, "--" and any flag written as
// --name=value, and a repeated flag counts once. reset needs --yes, which is checked but not kept
// in the result; -y and -f are its short forms.
TEST(Parse, FlagsOnlyCommands) {
    check({
        {{"list", "--json"}, List{.json = true}},
        {{"status"}, Status{}},
        {{"status", "--json", "--json"}, Status{.json = true}},
        {{"ls", "--bytes"}, List{.bytes = true}},
        {{"status", "--bytes", "--json"}, Status{.json = true, .bytes = true}},
        {{"list", "--bytes=1"}, fails("\"--bytes=1\" is not understood here")},
        {{"list", "--json", "--", "x"}, fails("\"--\" is not understood here")},
        {{"list", "x"}, fails("\"x\" is not understood here")},
        {{"status", "--json=1"}, fails("\"--json=1\" is not understood here")},
        {{"update", "--force"}, fails("\"--force\" is not understood here")},
        {{"__put-right"}, PutRight{}},
        {{"__put-right", "x"}, fails("\"x\" is not understood here")},
        {{"reset", "--yes"}, Reset{}},
        {{"reset", "-y", "-f"}, Reset{.force = true}},
        {{"reset", "--force", "--yes"}, Reset{.force = true}},
        {{"reset", "--force"},
         fails("reset ejects your disks and removes your startup disks, their copies and your templates: add --yes")},
        {{"reset", "--yes", "--", "x"}, fails("\"--\" is not understood here")},
    });
}

// Options may stand before or after the disks. "--" ends option parsing, so every later word, even
// "--all", "-f" or another "--", is a disk name, and an empty word is a name too. --force alone
// names no disk, disks and --all exclude each other in either order, and a lone "-" is an unknown
// option.
TEST(Parse, Eject) {
    check({
        {{"eject", "A", "B"}, Eject{.disks = {"A", "B"}}},
        {{"eject", "A", "--force"}, Eject{.disks = {"A"}, .force = true}},
        {{"eject", "-f", "A"}, Eject{.disks = {"A"}, .force = true}},
        {{"eject", "--all"}, EjectAll{}},
        {{"eject", "-a", "-f"}, EjectAll{.force = true}},
        {{"eject", "--", "--all"}, Eject{.disks = {"--all"}}},
        {{"eject", "", "x"}, Eject{.disks = {"", "x"}}},
        {{"eject", "A", "--", "-f", "--"}, Eject{.disks = {"A", "-f", "--"}}},
        {{"eject"}, fails("which disk? eject <name|folder|id>, or --all")},
        {{"eject", "--force"}, fails("which disk? eject <name|folder|id>, or --all")},
        {{"eject", "--all", "--", "Build"}, fails("eject takes disks or --all, not both")},
        {{"eject", "A", "-a"}, fails("eject takes disks or --all, not both")},
        {{"eject", "A", "--yes"}, fails("\"--yes\" is not understood here")},
        {{"eject", "-"}, fails("\"-\" is not understood here")},
    });
}

// erase needs exactly one disk before --yes is looked at: with none or two, the which-disk message
// wins even when --yes is given. rename takes exactly two words, so a name starting with a dash
// must follow "--". folders and seed take --none in place of their folders, never beside them, and
// a folders word keeps its commas.
TEST(Parse, EraseRenameFoldersSeed) {
    check({
        {{"erase", "A", "--yes"}, Erase{.disk = "A"}},
        {{"erase", "-y", "--", "-A"}, Erase{.disk = "-A"}},
        {{"erase", "A"}, fails("erase deletes every file on the disk: add --yes")},
        {{"erase", "--yes"}, fails("which disk? erase <disk> --yes")},
        {{"erase", "A", "B", "--yes"}, fails("which disk? erase <disk> --yes")},
        {{"erase"}, fails("which disk? erase <disk> --yes")},
        {{"rename", "A", "New name"}, Rename{.disk = "A", .name = "New name"}},
        {{"rename", "A", "--", "-x"}, Rename{.disk = "A", .name = "-x"}},
        {{"rename", "A"}, fails("rename <disk> <name>, the name in quotes if it has spaces")},
        {{"rename", "A", "B", "C"}, fails("rename <disk> <name>, the name in quotes if it has spaces")},
        {{"rename", "A", "-x"}, fails("\"-x\" is not understood here")},
        {{"folders", "A", "x,y", "z"}, Folders{.disk = "A", .folders = {"x,y", "z"}}},
        {{"folders", "A", "--none"}, Folders{.disk = "A"}},
        {{"folders", "A"}, fails("folders <disk> <folder>..., or folders <disk> --none")},
        {{"folders", "A", "x", "--none"}, fails("folders <disk> <folder>..., or folders <disk> --none")},
        {{"seed", "A", "/src"}, Seed{.disk = "A", .folder = "/src"}},
        {{"seed", "A", "--none"}, Seed{.disk = "A"}},
        {{"seed", "A"}, fails("seed <disk> <folder>, or seed <disk> --none")},
        {{"seed", "A", "/x", "--none"}, fails("seed <disk> <folder>, or seed <disk> --none")},
        {{"seed", "A", "/x", "/y"}, fails("seed <disk> <folder>, or seed <disk> --none")},
    });
}

// The size is a second word or the value of -s or --size, and the last -s wins. A bare number is
// in MB, so "1" is 1 << 20 bytes. Unlike create, resize refuses --size=4G; a size given both as a
// word and as an option is an error; and size errors read as the quoted text, a colon and
// SizeError's message.
TEST(Parse, Resize) {
    check({
        {{"resize", "Build", "4G"}, Resize{.disk = "Build", .size = 4ull << 30}},
        {{"resize", "Build", "--size", "4G"}, Resize{.disk = "Build", .size = 4ull << 30}},
        {{"resize", "-s", "512k", "Build"}, Resize{.disk = "Build", .size = 512 * 1024}},
        {{"resize", "Build", "-s", "1G", "-s", "2G"}, Resize{.disk = "Build", .size = 2ull << 30}},
        {{"resize", "--", "-B", "1"}, Resize{.disk = "-B", .size = 1 << 20}},
        {{"resize", "Build", "--size=4G"}, fails("resize does not take --size=4G")},
        {{"resize", "Build", "-x"}, fails("resize does not take -x")},
        {{"resize"}, fails("which disk? resize <disk> --size 8G")},
        {{"resize", "--size", "4G"}, fails("which disk? resize <disk> --size 8G")},
        {{"resize", "Build"}, fails("what size? resize <disk> --size 8G")},
        {{"resize", "Build", "4G", "--size", "4G"}, fails("resize takes one disk and a size")},
        {{"resize", "Build", "4G", "5G"}, fails("resize takes one disk and a size")},
        {{"resize", "Build", "--size"}, fails("--size needs a value")},
        {{"resize", "Build", "-s"}, fails("-s needs a value")},
        {{"resize", "Build", "huge"}, fails("\"huge\": the size is not a number")},
        {{"resize", "Build", "--size", "2Q"}, fails("\"2Q\": unknown unit \"Q\"; use K, M, G or T")},
    });
}

// --copies accepts 0 to 20 with an optional leading +, as --copies N or --copies=N, the last one
// winning. A leading space, an empty value and a number too large for 64 bits all get the same
// range message. --off sets keep to false and cannot join --copies.
TEST(Parse, Keep) {
    check({
        {{"keep", "Build"}, Keep{.disk = "Build"}},
        {{"keep", "Build", "--copies", "5"}, Keep{.disk = "Build", .copies = 5}},
        {{"keep", "--copies=0", "Build"}, Keep{.disk = "Build", .copies = 0}},
        {{"keep", "Build", "--copies", "+3"}, Keep{.disk = "Build", .copies = 3}},
        {{"keep", "Build", "--copies", "20"}, Keep{.disk = "Build", .copies = 20}},
        {{"keep", "Build", "--copies", "1", "--copies", "4"}, Keep{.disk = "Build", .copies = 4}},
        {{"keep", "Build", "--off"}, Keep{.disk = "Build", .keep = false}},
        {{"keep", "Build", "--copies", "21"}, fails("--copies takes a number from 0 to 20")},
        {{"keep", "Build", "--copies", "-1"}, fails("--copies takes a number from 0 to 20")},
        {{"keep", "Build", "--copies", " 3"}, fails("--copies takes a number from 0 to 20")},
        {{"keep", "Build", "--copies", ""}, fails("--copies takes a number from 0 to 20")},
        {{"keep", "Build", "--copies", "99999999999999999999999"}, fails("--copies takes a number from 0 to 20")},
        {{"keep", "Build", "--copies"}, fails("--copies needs a value")},
        {{"keep", "Build", "--off", "--copies", "2"}, fails("keep <disk> [--copies N], or keep <disk> --off")},
        {{"keep"}, fails("keep <disk> [--copies N], or keep <disk> --off")},
        {{"keep", "A", "B"}, fails("keep <disk> [--copies N], or keep <disk> --off")},
        {{"keep", "A", "--on"}, fails("\"--on\" is not understood here")},
    });
}

// One word after save gives SaveKept, two give SaveFile; --force and the password options belong
// to the file form only, and only --force, not -f, is accepted. load asks for --yes only when a
// disk is named, whose files its message says are replaced.
TEST(Parse, SaveAndLoad) {
    using enum PasswordMode;
    check({
        {{"save", "Build"}, SaveKept{.disk = "Build"}},
        {{"save", "Build", "f.mem"}, SaveFile{.disk = "Build", .file = "f.mem"}},
        {{"save", "Build", "f", "--force", "--no-encryption"},
         SaveFile{.disk = "Build", .file = "f", .force = true, .password = none}},
        {{"save", "Build", "f", "--password-stdin"}, SaveFile{.disk = "Build", .file = "f", .password = standard_input}},
        {{"save", "Build", "--force"},
         fails("save <disk> <file> [--no-encryption] [--password-stdin] [--force], or save <disk>")},
        {{"save"}, fails("save <disk> <file> [--no-encryption] [--password-stdin] [--force], or save <disk>")},
        {{"save", "A", "f", "g"}, fails("save <disk> <file> [--no-encryption] [--password-stdin] [--force], or save <disk>")},
        {{"save", "A", "f", "--no-encryption", "--password-stdin"},
         fails("--no-encryption saves the files without a password, which --password-stdin would give")},
        {{"save", "A", "f", "-f"}, fails("\"-f\" is not understood here")},
        {{"load", "f.mem"}, Load{.file = "f.mem"}},
        {{"load", "f.mem", "--yes", "--password-stdin"}, Load{.file = "f.mem", .password_stdin = true}},
        {{"load", "f.mem", "Build", "-y"}, Load{.file = "f.mem", .disk = "Build"}},
        {{"load", "f.mem", "Build"}, fails("loading the files onto a disk deletes those on it now: add --yes")},
        {{"load"}, fails("load <file> [<disk> --yes] [--password-stdin]")},
        {{"load", "a", "b", "c", "--yes"}, fails("load <file> [<disk> --yes] [--password-stdin]")},
    });
}

// --restore takes a number from 1 that fits in 32 bits: 4294967296, which is 2^32, is refused like
// 0. Restoring needs --yes spelled out, since -y is unknown here, and --keep-current cannot join
// --restore; other wrong shapes get the one copies usage line.
TEST(Parse, Copies) {
    const std::string copies_usage =
        "copies <disk> [--json], copies <disk> --restore N --yes [--force], or copies <disk> --keep-current";
    check({
        {{"copies", "Build"}, Copies{.disk = "Build"}},
        {{"copies", "Build", "--json"}, Copies{.disk = "Build", .json = true}},
        {{"copies", "Build", "--restore", "2", "--yes"}, CopiesRestore{.disk = "Build", .number = 2}},
        {{"copies", "Build", "--restore=1", "--yes", "--force"}, CopiesRestore{.disk = "Build", .number = 1, .force = true}},
        {{"copies", "Build", "--keep-current"}, CopiesKeepCurrent{.disk = "Build"}},
        {{"copies", "Build", "--restore", "0", "--yes"}, fails("--restore takes a copy's number, 1 for the last")},
        {{"copies", "Build", "--restore", "4294967296", "--yes"}, fails("--restore takes a copy's number, 1 for the last")},
        {{"copies", "Build", "--restore", "x"}, fails("--restore takes a copy's number, 1 for the last")},
        {{"copies", "Build", "--restore"}, fails("--restore needs a value")},
        {{"copies", "Build", "--restore", "1"}, fails("bringing a copy back deletes the files on the disk now: add --yes")},
        {{"copies", "Build", "--restore", "1", "-y"}, fails("\"-y\" is not understood here")},
        {{"copies", "Build", "--restore", "1", "--yes", "--keep-current"}, fails(copies_usage)},
        {{"copies"}, fails(copies_usage)},
        {{"copies", "A", "B"}, fails(copies_usage)},
    });
}

// space's count takes any 64-bit number, UINT64_MAX included, and refuses 2^64; its message names
// the flag as written, and the =value form is refused. grow and space take at most one word after
// the disk, and a folder starting with a dash follows "--".
TEST(Parse, GrowSpaceBench) {
    check({
        {{"grow", "A"}, Grow{.disk = "A"}},
        {{"grow", "A", "--dry-run"}, Grow{.disk = "A", .dry_run = true}},
        {{"grow"}, fails("which disk? grow <disk> [--dry-run]")},
        {{"grow", "A", "B"}, fails("which disk? grow <disk> [--dry-run]")},
        {{"space", "A"}, Space{.disk = "A"}},
        {{"space", "A", "/sub", "-n", "3", "--json"}, Space{.disk = "A", .folder = "/sub", .count = 3, .json = true}},
        {{"space", "--count", "18446744073709551615", "A"}, Space{.disk = "A", .count = UINT64_MAX}},
        {{"space", "A", "--", "-sub"}, Space{.disk = "A", .folder = "-sub"}},
        {{"space", "A", "-n", "x"}, fails("-n takes a number, not \"x\"")},
        {{"space", "A", "--count", "18446744073709551616"}, fails("--count takes a number, not \"18446744073709551616\"")},
        {{"space", "A", "--count=3"}, fails("space does not take --count=3")},
        {{"space", "A", "-n"}, fails("-n needs a value")},
        {{"space"}, fails("which disk? space <disk> [folder]")},
        {{"space", "A", "b", "c"}, fails("which disk? space <disk> [folder]")},
        {{"bench", "A", "--compare"}, Bench{.disk = "A", .compare = true}},
        {{"bench"}, fails("which disk? bench <disk> [--compare]")},
    });
}

// --hours is 1 to 24 with an optional +, and history refuses "--". top keeps the last of -n and
// --count in either order and accepts =value for both; its count must fit in 32 bits, and its
// message always says --count. top ignores words after "--" but refuses a bare word before it.
TEST(Parse, HistoryAndTop) {
    check({
        {{"history"}, History{}},
        {{"history", "--hours", "1", "--json"}, History{.hours = 1, .json = true}},
        {{"history", "--hours", "+24"}, History{.hours = 24}},
        {{"history", "--hours", "0"}, fails("--hours is 1 to 24")},
        {{"history", "--hours", "25"}, fails("--hours is 1 to 24")},
        {{"history", "--hours", "x"}, fails("--hours is 1 to 24")},
        {{"history", "--hours"}, fails("--hours needs a value")},
        {{"history", "--", "--json"}, fails("history does not take \"--\"")},
        {{"history", "--hours=3"}, fails("history does not take \"--hours=3\"")},
        {{"history", "x"}, fails("history does not take \"x\"")},
        {{"top"}, Top{}},
        {{"top", "-n", "5"}, Top{.count = 5}},
        {{"top", "-n", "5", "--count", "7"}, Top{.count = 7}},
        {{"top", "--count", "7", "-n", "5"}, Top{.count = 7}},
        {{"top", "-n=2"}, Top{.count = 2}},
        {{"top", "--count=4"}, Top{.count = 4}},
        {{"top", "-n", "1", "--", "ignored"}, Top{.count = 1}},
        {{"top", "-n", "x"}, fails("--count takes a number, not \"x\"")},
        {{"top", "--count", "-1"}, fails("--count takes a number, not \"-1\"")},
        {{"top", "-n", "4294967296"}, fails("--count takes a number, not \"4294967296\"")},
        {{"top", "-n"}, fails("-n needs a value")},
        {{"top", "5"}, fails("\"5\" is not understood here")},
    });
}

// startup and template default to their list form, and startup takes --json without the word list.
// rm is an alias of remove, and "--" lets a disk name start with dashes. Each wrong shape gets
// that command's usage line, except an unknown option, which is reported by name.
TEST(Parse, StartupTemplateSettings) {
    check({
        {{"startup"}, StartupList{}},
        {{"startup", "list", "--json"}, StartupList{.json = true}},
        {{"startup", "--json"}, StartupList{.json = true}},
        {{"startup", "add", "A"}, StartupAdd{.disk = "A"}},
        {{"startup", "remove", "A"}, StartupRemove{.disk = "A"}},
        {{"startup", "rm", "--", "--json"}, StartupRemove{.disk = "--json"}},
        {{"startup", "create", "Cache"}, StartupCreate{.name = "Cache"}},
        {{"startup", "add"}, fails("startup [list | add <disk> | remove <disk> | create <name>]")},
        {{"startup", "list", "x"}, fails("startup [list | add <disk> | remove <disk> | create <name>]")},
        {{"startup", "frob", "x"}, fails("startup [list | add <disk> | remove <disk> | create <name>]")},
        {{"template"}, TemplateList{}},
        {{"template", "list", "--json"}, TemplateList{.json = true}},
        {{"template", "save", "A"}, TemplateSave{.disk = "A"}},
        {{"template", "save", "A", "Mine"}, TemplateSave{.disk = "A", .name = "Mine"}},
        {{"template", "rm", "Mine"}, TemplateRemove{.name = "Mine"}},
        {{"template", "remove"}, fails("template [list [--json] | save <disk> [name] | remove <name>]")},
        {{"template", "save", "A", "B", "C"}, fails("template [list [--json] | save <disk> [name] | remove <name>]")},
        {{"template", "-x"}, fails("\"-x\" is not understood here")},
        {{"settings", "export", "f"}, SettingsExport{.file = "f"}},
        {{"settings", "import", "f"}, SettingsImport{.file = "f"}},
        {{"settings", "export"}, fails("settings export <file>, or settings import <file>")},
        {{"settings"}, fails("settings export <file>, or settings import <file>")},
    });
}

// redirect defaults to list and keeps folder words whole, commas included. completion accepts only
// bash, zsh and fish. __complete takes a line and optional word breaks, with --plain before them,
// or --words and then words taken as they are, "--" and empty ones too.
TEST(Parse, RedirectCompletionComplete) {
    check({
        {{"redirect"}, RedirectList{}},
        {{"redirect", "list"}, RedirectList{}},
        {{"redirect", "apps"}, RedirectApps{}},
        {{"redirect", "add", "A", "npm,pip", "~/x"}, RedirectAdd{.disk = "A", .folders = {"npm,pip", "~/x"}}},
        {{"redirect", "rm", "A", "npm"}, RedirectRemove{.disk = "A", .folders = {"npm"}}},
        {{"redirect", "remove", "A", "npm"}, RedirectRemove{.disk = "A", .folders = {"npm"}}},
        {{"redirect", "add", "A"}, fails("redirect [list | apps | add <disk> <folder>... | remove <disk> <folder>...]")},
        {{"redirect", "apps", "x"}, fails("redirect [list | apps | add <disk> <folder>... | remove <disk> <folder>...]")},
        {{"completion", "bash"}, Completion{.shell = "bash"}},
        {{"completion", "fish"}, Completion{.shell = "fish"}},
        {{"completion", "zsh"}, Completion{.shell = "zsh"}},
        {{"completion", "tcsh"}, fails("completion bash|zsh|fish")},
        {{"completion"}, fails("completion bash|zsh|fish")},
        {{"__complete", "volimo ej"}, Complete{.line = "volimo ej"}},
        {{"__complete", "volimo ej", " \t"}, Complete{.line = "volimo ej", .word_breaks = " \t"}},
        {{"__complete", "--plain", "volimo ej"}, Complete{.line = "volimo ej", .plain = true}},
        {{"__complete", "--words", "volimo", "--", ""}, CompleteWords{.words = {"volimo", "--", ""}}},
        {{"__complete"}, fails("__complete [--plain] <line> [<word breaks>] | --words <word>...")},
        {{"__complete", "a", "b", "c"}, fails("__complete [--plain] <line> [<word breaks>] | --words <word>...")},
    });
}

// Each option takes the next word or its own =value; all after the first = is the value, and an
// empty one gives an empty name. A comma may stand for the decimal point. Most repeated options
// keep the last value, --folder is another spelling of --mount, --access ignores case, and
// --folders splits at commas, keeping empty items and spaces and replacing the earlier list, while
// --redirect adds to it. A name and a folder exclude each other, flags refuse values, short
// options refuse =value, and create takes no positional word, even after "--".
TEST(Parse, Create) {
    const uint64_t G = 1ull << 30;
    check({
        {{"create"}, Create{}},
        {{"create", "-s", "2G", "-n", "Build"}, Create{.size = 2 * G, .name = "Build"}},
        {{"create", "--size=2G", "--name=Build"}, Create{.size = 2 * G, .name = "Build"}},
        {{"create", "--name="}, Create{.name = ""}},
        {{"create", "--name=a=b"}, Create{.name = "a=b"}},
        {{"create", "-s", "1,5g"}, Create{.size = 1610612736}},
        {{"create", "-t", "Browsers", "--template", "npm"}, Create{.template_name = "npm"}},
        {{"create", "-m", "/x"}, Create{.mount = "/x"}},
        {{"create", "--mount", "/x", "--folder", "/y"}, Create{.mount = "/y"}},
        {{"create", "--access", "ALL"}, Create{.access = Access::all}},
        {{"create", "--access=Me"}, Create{.access = Access::me}},
        {{"create", "--folders", "a,b", "--folders", "Temp,cache/chromium"},
         Create{.folders = std::vector<std::string>{"Temp", "cache/chromium"}}},
        {{"create", "--folders", "a,,b "}, Create{.folders = std::vector<std::string>{"a", "", "b "}}},
        {{"create", "--redirect", "npm,app:Code", "--redirect=~/obj"}, Create{.redirects = {"npm", "app:Code", "~/obj"}}},
        {{"create", "--seed", "/src", "--startup", "--keep-files", "--copies", "+4", "--json"},
         Create{.seed = "/src", .startup = true, .keep_files = true, .copies = 4, .json = true}},
        {{"create", "--copies=0"}, Create{.copies = 0}},
        {{"create", "-n", "-weird"}, Create{.name = "-weird"}},
        {{"create", "-n", "A", "-n", "B"}, Create{.name = "B"}},
        {{"create", "-n", "A", "-m", "/x"}, fails("a disk at a folder is named as the folder: give -n or -m, not both")},
        {{"create", "-m", "/x", "--name", "A"}, fails("a disk at a folder is named as the folder: give -n or -m, not both")},
        {{"create", "--size=2G", "--json=1"}, fails("--json takes no value")},
        {{"create", "--startup="}, fails("--startup takes no value")},
        {{"create", "Build"}, fails("create does not take \"Build\"")},
        {{"create", "-s=2G"}, fails("create does not take \"-s=2G\"")},
        {{"create", "--sise=2G"}, fails("create does not take \"--sise=2G\"")},
        {{"create", "--", "-s", "2G"}, fails("create does not take \"-s\"")},
        {{"create", "-s"}, fails("-s needs a value")},
        {{"create", "--size"}, fails("--size needs a value")},
        {{"create", "-s", "0.0000001"}, fails("\"0.0000001\": the size must be more than zero")},
        {{"create", "-s", "2Q"}, fails("\"2Q\": unknown unit \"Q\"; use K, M, G or T")},
        {{"create", "-s", "G"}, fails("\"G\": the size is not a number")},
        {{"create", "--size="}, fails("\"\": no size given")},
        {{"create", "--access", "everyone"}, fails("--access is me or all, not \"everyone\"")},
        {{"create", "--copies", "21"}, fails("--copies takes a number from 0 to 20")},
    });
}

// A wanted size is bytes or a SizeError; an unknown_unit error also carries the text that was read
// as the unit.
struct SizeCase {
    std::string text;
    std::expected<uint64_t, SizeError> want;
};

std::unexpected<SizeError> size_fails(SizeError::Kind kind, std::string unit = {}) {
    return std::unexpected(SizeError{kind, std::move(unit)});
}

// Spaces, Unicode ones included, are trimmed, and the unit may follow a space in any case, with or
// without B or iB; units are powers of 1024. A bare number is MB: 1536 is 1.5 GiB. Bytes round to
// the nearest: 0.5B is 1 but 0.4B is 0, which is not positive, like 0.0000001 MB, about 0.1 byte.
// 17592186044415M is 2^64 - 2^20 bytes and fits; 16777216T is 2^64 and does not. An exponent is
// not read, so 1e3 leaves "e3" as the unit, while a sign makes it not a number.
TEST(ParseSize, Table) {
    using enum SizeError::Kind;
    const uint64_t M = 1ull << 20;
    std::vector<SizeCase> cases = {
        {"1.5G", 1610612736},
        {"1,5 gb", 1610612736},
        {"1,5g", 1610612736},
        {"1536", 1610612736},
        {"512k", 524288},
        {"512M", 512 * M},
        {"2GiB", 2ull << 30},
        {"1t", 1ull << 40},
        {"  7 kIb  ", 7 * 1024},
        {"\u00a08M\u3000", 8 * M},
        {"100b", 100},
        {"1B", 1},
        {"0.5B", 1},
        {".5M", M / 2},
        {"1.M", M},
        {"0.4B", size_fails(not_positive)},
        {"0", size_fails(not_positive)},
        {"0.0000001", size_fails(not_positive)},
        {"16777216.0001T", size_fails(too_large)},
        {"16777216T", size_fails(too_large)},
        {"17592186044415M", 17592186044415ull * M},
        {std::string(400, '9'), size_fails(too_large)},
        {"0." + std::string(400, '0') + "1", size_fails(not_positive)},
        {"", size_fails(empty)},
        {"   ", size_fails(empty)},
        {"G", size_fails(not_a_number)},
        {"-1G", size_fails(not_a_number)},
        {".", size_fails(not_a_number)},
        {"1.2.3", size_fails(not_a_number)},
        {"1e3", size_fails(unknown_unit, "e3")},
        {"2Q", size_fails(unknown_unit, "Q")},
        {"2 mB x", size_fails(unknown_unit, "mB x")},
        {"5 Gigs ", size_fails(unknown_unit, "Gigs")},
    };
    for (const SizeCase& c : cases) EXPECT_EQ(parse_size(c.text), c.want) << "[" << c.text << "]";
}

// These are the texts that the parse messages above append after the quoted size.
TEST(ParseSize, Messages) {
    using enum SizeError::Kind;
    EXPECT_EQ(SizeError{empty}.message(), "no size given");
    EXPECT_EQ(SizeError{not_a_number}.message(), "the size is not a number");
    EXPECT_EQ((SizeError{unknown_unit, "Q"}.message()), "unknown unit \"Q\"; use K, M, G or T");
    EXPECT_EQ(SizeError{not_positive}.message(), "the size must be more than zero");
    EXPECT_EQ(SizeError{too_large}.message(), "the size is too large");
}

// parse_count reads decimal digits with at most one leading + and any leading zeros, with nothing
// before or after them; a value past UINT64_MAX fails, and the optional second argument is an
// inclusive upper bound.
TEST(ParseCount, Table) {
    EXPECT_EQ(parse_count("0"), 0u);
    EXPECT_EQ(parse_count("+3"), 3u);
    EXPECT_EQ(parse_count("007"), 7u);
    EXPECT_EQ(parse_count("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_count("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_count(""), std::nullopt);
    EXPECT_EQ(parse_count("+"), std::nullopt);
    EXPECT_EQ(parse_count("++1"), std::nullopt);
    EXPECT_EQ(parse_count("-1"), std::nullopt);
    EXPECT_EQ(parse_count("1 "), std::nullopt);
    EXPECT_EQ(parse_count("1x"), std::nullopt);
    EXPECT_EQ(parse_count("21", 20), std::nullopt);
    EXPECT_EQ(parse_count("20", 20), 20u);
}

}  // namespace
}  // namespace cli
