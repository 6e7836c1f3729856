// `startup` with its forms: the list of the user's startup disks, adding a
// running disk, removing one, and making one that is not running now.
#include <ctime>
#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/disk.h"
#include "cli/output.h"
#include "cli/commands/startup_screen.h"
#include "protocol/json.h"

namespace cli {

namespace {

// Picks one state for the tail of a startup line, in this order: nothing when the disk does not
// keep its files, then copies on hold, then a save error, then the age of the last save, then not
// saved yet. A missing kept record is read as a default-constructed Kept.
std::string kept_text(const protocol::StartupDisk& disk) {
    if (!disk.spec.keep_files) return "";
    const protocol::Kept kept = disk.kept.value_or(protocol::Kept{});
    if (kept.on_hold) return ", its saved copies on hold";
    if (kept.save_error) return fmt::format(", its files not saved: {}", *kept.save_error);
    // The age of the last save is measured against now, taken from std::time as whole seconds.
    if (kept.last_saved)
        return fmt::format(", files saved {}", format_ago(*kept.last_saved, static_cast<uint64_t>(std::time(nullptr))));
    return ", keeps its files, not saved yet";
}

// A name in double quotes, with backslash escapes, as a shell reads it back.
std::string quoted_name(std::string_view name) {
    // Example: the name a"b\c becomes "a\"b\\c"; every other character, spaces included, is copied
    // unchanged.
    std::string text = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

}  // namespace

// One line per startup disk, in status order: the name, two spaces and the size, then " at
// {folder}" when a folder is set, " (not there now)" when it is not mounted, and the kept text.
// The name, folder and kept text pass through shown.
std::string startup_screen(const protocol::Status& status) {
    if (status.startup.empty()) return "You have no startup disks.\n";
    std::string text;
    for (const protocol::StartupDisk& disk : status.startup)
        text += fmt::format("{}  {}{}{}{}\n", shown(disk.spec.name), format_size(disk.spec.size),
                            disk.spec.folder ? fmt::format(" at {}", shown(*disk.spec.folder)) : std::string(),
                            disk.mounted ? "" : " (not there now)", shown(kept_text(disk)));
    return text;
}

Outcome run_command(const command::StartupList& list) {
    protocol::Status status = TRY(ask_status());
    // With --json an empty list prints an empty array, rather than the sentence the text screen
    // uses.
    if (list.json) {
        auto array = nlohmann::ordered_json::array();
        for (const protocol::StartupDisk& disk : status.startup) array.push_back(protocol::to_json(disk));
        print_json(array);
    } else {
        write_out(startup_screen(status));
    }
    return {};
}

Outcome run_command(const command::StartupAdd& add) {
    protocol::request::StartupAdd request{protocol::DiskRef{add.disk}};
    auto answer = TRY(answer_as<protocol::answer::Disk>(ask_expecting(request)));
    const protocol::Disk& disk = answer.disk;
    // The answer's seed decides between the two sentences, and the name shown is the daemon's, not
    // the word typed.
    if (disk.seed)
        done_line(fmt::format("{} is made again each time the computer starts, with {} copied onto it", disk.name,
                              *disk.seed));
    else done_line(fmt::format("{} is made again, empty, each time the computer starts", disk.name));
    return {};
}

Outcome run_command(const command::StartupRemove& remove) {
    protocol::request::StartupRemove request{protocol::DiskRef{remove.disk}, std::nullopt};
    TRY(answer_as<protocol::answer::Done>(ask_expecting(request)));
    done_line(fmt::format("{} is no longer made at startup", remove.disk));
    // Reached only when the daemon accepted the removal, since TRY returns its failure first.
    put_redirects_right();
    return {};
}

Outcome run_command(const command::StartupCreate& create) {
    protocol::request::StartupCreate request{protocol::DiskRef{create.name}};
    auto answer = TRY(answer_as<protocol::answer::Disk>(
        ask_with_progress(request, fmt::format("Creating {}", create.name))));
    const protocol::Disk& disk = answer.disk;
    done_line(fmt::format("Made {} at {}: {}", disk.name, disk.mount_point, format_size(disk.size)));
    // A seed problem is printed but does not fail the command. Only copies on hold, checked below,
    // make the outcome a failure, and that comes after the disk is already mounted.
    if (disk.seed_problem) failure_line(*disk.seed_problem);
    put_redirects_right();
    if (disk.kept && disk.kept->on_hold)
        return base::fail(fmt::format("the saved files of {} could not all be brought back: it is at {} with what "
                                      "came back, and its copies are on hold ({} copies {})",
                                      disk.name, disk.mount_point, "volimo", quoted_name(disk.name)));
    return {};
}

}  // namespace cli
