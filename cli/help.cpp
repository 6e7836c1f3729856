// `help`: the usage lines, aligned, and the paragraphs that explain them.
#include "cli/help.h"

#include <algorithm>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/text.h"

namespace cli {

namespace {

// The width used to wrap the explanatory paragraphs, measured by char_count rather than in bytes.
constexpr size_t kParagraphWidth = 83;

// One row of the usage list: the form follows "  volimo ", and its description sits in a shared
// column to the right.
struct UsageLine {
    std::string_view form;
    // Each entry is printed on its own output line. The first goes beside the form unless `below`
    // is set, and the rest start at the column. An empty list leaves the form alone on its line.
    std::vector<std::string_view> description;
    // Forms too long for the column keep their description on the lines below.
    bool below = false;
};

// Built once, on the first call, as a function-local static; its string_views point at string
// literals, so they stay valid for the whole run.
const std::vector<UsageLine>& usage_lines() {
    static const std::vector<UsageLine> lines = {
        {"list   [--json] [--bytes]", {"alias: ls"}},
        {"status [--json] [--bytes]", {"memory and what RAM disks hold"}},
        {"eject  <name|folder|id>... [--force]", {"aliases: rm, detach"}},
        {"eject  --all [--force]", {"every disk of yours"}},
        {"erase  <disk> --yes", {"delete every file, keep the disk; alias: clear"}},
        {"resize <disk> --size 8G", {"another size, files stay"}},
        {"grow   <disk> [--dry-run]", {"bigger, as far as memory allows"}},
        {"rename <disk> <name>", {"another name, at startup too"}},
        {"folders <disk> <folder>... | --none", {"folders it makes whenever it is made"}},
        {"seed   <disk> <folder> | --none", {"what is copied onto it whenever it is made"}},
        {"keep   <disk> [--copies 2] | --off", {"a startup disk keeps its files, or not"}},
        {"save   <disk>", {"save the files of a disk that keeps them, now"}},
        {"save   <disk> <file> [--no-encryption] [--password-stdin] [--force]",
         {"its files into a file, locked with a password"}, true},
        {"load   <file> [<disk> --yes] [--password-stdin]",
         {"a new disk with the files in the file, or", "those files in place of the disk's"}, true},
        {"copies <disk> [--json]", {"the copies of its files saved"}},
        {"copies <disk> --restore N --yes [--force] | --keep-current", {}},
        {"space  <disk> [folder] [-n 20] [--json]", {"what takes the space; alias: du"}},
        {"bench  <disk> [--compare]", {"speed, against the disk of your home folder"}},
        {"history [--hours 24] [--json]", {"a day of memory and disks; sizes that would do"}},
        {"top    [-n 5]", {"what the disks hold now, and how fast it changes"}},
        {"reset  --yes [--force]",
         {"eject your disks, put folders back, remove your", "startup disks, their copies and your templates"}},
        {"startup [list [--json] | add <disk> | remove <disk> | create <name>]", {}},
        {"template [list [--json] | save <disk> [name] | remove <name>]", {}},
        {"redirect [list | apps | add <disk> <folder>... | remove <disk> <folder>...]", {}},
        {"settings export <file> | import <file>", {"to take them to another computer"}},
        {"update [--check]", {"install a newer version from quorvane.com"}},
        {"completion bash|zsh|fish", {"tab completion, which the package installs"}},
        {"help | --version", {}},
    };
    // The table's order is the order the rows are printed in.
    return lines;
}

// `create` is kept out of the table. Its first line follows the lead, and the others are indented
// to line up under the text after "create ". These lines take no part in the description column's
// width.
const std::string_view create_lines[] = {
    "create [-t <template>] [-s 2G] [-n Build | -m <folder>] [--access me|all]",
    "[--folders Temp,cache/chromium] [--redirect npm,app:Code,~/obj]",
    "[--seed <folder>] [--startup [--keep-files] [--copies 2]] [--json]",
};

// Each entry is one paragraph with no line breaks of its own; help_text wraps it and follows it
// with a blank line.
const std::string_view paragraphs[] = {
    "Sizes are binary: 512M, 2G, 1.5GB; a number alone is megabytes. A new disk is 1 GB, named RAMDisk (or "
    "RAMDisk 2...), and open to every user, as /tmp is: each writes on it and deletes only their own files, but "
    "you delete anyone's. It is at /media/RAM disks/<name>, which every user may enter. With --access me it is "
    "open only to you, at /media/<you>/<name> (/run/media/<you>/<name> where the system mounts disks there). File "
    "managers show both. -m mounts it at an empty folder of yours instead, not on FUSE, and it is named as the "
    "folder.",
    "A disk takes memory as files are written, up to its size, and gives it back as they are deleted; it stays "
    "out of swap where Linux allows (6.4 and later). Its files are gone when it is ejected and when the computer "
    "restarts, unless it is a startup disk that keeps them.",
    "A startup disk is made again each time the computer starts, with the folders --folders or \"folders\" names "
    "(\"folders\" makes those missing at once), and the folder --seed or \"seed\" names copied onto it, with your "
    "rights, before it appears. \"startup remove\" stops that; the disk stays. \"startup create\" makes one that "
    "is not there now.",
    "With --keep-files, or \"keep\", a startup disk keeps its files: when they changed, they are saved in "
    "/var/lib/volimo/saved as it is ejected, every 10 minutes unless another interval is chosen in the app's "
    "Settings, and as the computer shuts down or sleeps (\"save\" saves them now), and brought back when it is "
    "made. Besides the last copy, --copies earlier ones are kept, 2 unless told, up to 20. \"copies\" lists them "
    "and --restore makes the disk again from one, as it was then, the files on it now lost; --force does it with "
    "files open on the disk. When the copies could not be brought back, none is saved over until you bring one "
    "back or --keep-current lets the files on the disk now count. \"startup remove\" deletes the copies.",
    "\"save\" with a file writes a disk's files into it as you, who must be able to read them, with their modes, "
    "times, links and attributes, locked with a password unless --no-encryption says not to: asked twice, or read "
    "from the first line of the input with --password-stdin. There is no way to get the files back without it. "
    "The file is new unless --force. \"load\" makes a new disk of the size and name saved, the files on it yours, "
    "or puts them on <disk> in place of its own, making it larger if they need it, once it has read the file "
    "through and found it whole. The Windows version encrypts its files alike (PBKDF2-SHA256, AES-256-GCM), but "
    "they hold a disk's sectors: neither version loads the other's.",
    "\"rename\" moves a disk to a folder of its new name, and files open on it stay open; a disk at a folder of "
    "yours is named as the folder and keeps its name.",
    "--force ejects a disk with files open on it: it leaves its folder at once and gives its memory back once the "
    "last of them is closed. A disk with other disks or drives mounted in its folders is neither ejected nor "
    "erased: eject those first.",
    "A template makes a disk in one step: Browsers, Developer and npm come with Memvane, and \"template save\" "
    "keeps one of a disk you set up. Options given with -t take the place of the template's.",
    "\"redirect add\" keeps a folder of yours on a disk: npm, yarn, pip, cargo, gradle, maven, go, nuget, "
    "nuget-http, chrome, edge, firefox, app:<its folder in ~/.config>, or a folder's path. It moves aside to "
    "<folder>.memvane-original, and a link to the disk takes its place until the disk is gone for good; what the "
    "program keeps there starts empty. \"redirect apps\" lists the folders known here. Each folder after "
    "\"redirect add\" is one, commas and all; --redirect takes a list with commas.",
    "\"settings export\" writes your startup disks, the folders on your disks, your templates and the app's "
    "preferences to a file; \"settings import\" makes those startup disks that you have none of the name of, and "
    "takes the rest over.",
    "tmpfs does not count reads and writes, which \"top\" shows on Windows and the Mac: here it shows what the "
    "files on each disk take, and how fast that grows or shrinks, each second, with the memory; -n stops after so "
    "many.",
    "\"reset\" starts over: your disks are ejected, the folders on them go back, and your startup disks with their "
    "saved copies, and your templates, are removed; other users' disks stay. The app's preferences are reset in "
    "its Settings.",
    "\"update\" looks at quorvane.com for a newer version, downloads it, checks it against the SHA-256 the website "
    "names and installs it, the app too if it is there: the installer asks sudo for root. --check only tells.",
    "A disk is named by its ID, the folder it is at, or its name, yours first. After --, words are disks, not "
    "options: volimo eject -- \"$name\".",
};

}  // namespace

// Splits only on single spaces. A run of spaces yields empty words, which are skipped so no double
// spaces reach the output. Tabs and newlines stay inside words.
std::string wrap_paragraph(std::string_view text, size_t width) {
    std::string out;
    size_t line = 0;
    while (!text.empty()) {
        size_t space = text.find(' ');
        std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        if (word.empty()) continue;
        size_t length = char_count(word);
        // The `line > 0` test means a break is never put before the first word of a line, so a
        // word wider than `width` is written on its own and overflows.
        if (line > 0 && line + 1 + length > width) {
            out += '\n';
            line = 0;
        }
        if (line > 0) {
            out += ' ';
            ++line;
        }
        out += word;
        line += length;
    }
    // Empty or all-space text still gives a single "\n".
    return out + "\n";
}

std::string help_text() {
    constexpr std::string_view kLead = "  volimo ";
    // The column width is that of the widest form with a description beside it. Forms with no
    // description, or with `below` set (the long save and load rows), do not widen it.
    size_t width = 0;
    for (const UsageLine& line : usage_lines())
        if (!line.description.empty() && !line.below) width = std::max(width, char_count(line.form));
    // The column where descriptions start: the lead, the widest counted form, then a two-space
    // gap. Description lines after the first, and all lines of `below` rows, begin here.
    const std::string column(kLead.size() + width + 2, ' ');

    std::string text = "Quorvane Memvane: disks that live in memory.\n\nUsage:\n";
    text += std::string(kLead) + std::string(create_lines[0]) + "\n";
    // That is 8 + 7 = 15 spaces, so the continuation lines start under the first option.
    const std::string under_create(kLead.size() + std::string_view("create ").size(), ' ');
    for (size_t i = 1; i < std::size(create_lines); ++i) text += under_create + std::string(create_lines[i]) + "\n";
    for (const UsageLine& line : usage_lines()) {
        text += std::string(kLead) + std::string(line.form);
        size_t first = 0;
        if (!line.description.empty() && !line.below) {
            // The padding cannot underflow, because `width` is the maximum over exactly the forms
            // that reach this branch; the shortest such form gets the most padding.
            text += std::string(width - char_count(line.form) + 2, ' ') + std::string(line.description[0]);
            first = 1;
        }
        text += "\n";
        // Starts at 1 when the first description line went beside the form, and at 0 for `below`
        // rows.
        for (size_t i = first; i < line.description.size(); ++i) text += column + std::string(line.description[i]) + "\n";
    }
    text += "\n";
    // wrap_paragraph already ends each paragraph in a newline; the extra "\n" leaves a blank line
    // between paragraphs.
    for (std::string_view paragraph : paragraphs) text += wrap_paragraph(paragraph, kParagraphWidth) + "\n";
    // These figures match kExitSuccess, kExitFailure and kExitUsage in cli/entry.h.
    text += "Exit codes: 0 success, 1 failure, 64 a mistake in the command.\n";
    return text;
}

// The whole text is built first and handed to write_out in one call.
Outcome run_command(const command::Help&) {
    write_out(help_text());
    return {};
}

}  // namespace cli
