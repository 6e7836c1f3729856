// `save` without a file and `copies`: the copies the daemon keeps of a
// startup disk's files, listed, brought back, or let go of.
#include "cli/commands/copies.h"

#include <ctime>

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/disk.h"
#include "cli/output.h"
#include "protocol/json.h"

namespace cli {

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The switch tests the char, but the range test needs the unsigned byte: where char is
        // signed, bytes from 0x80 up would be negative and would count as control bytes; instead
        // they pass through untouched, which keeps UTF-8 sequences whole.
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\u{{{:x}}}", byte);
                else out += c;
        }
    }
    return out + "\"";
}

// The kept record is tested first, so a disk that keeps no files is never reported on hold.
bool copies_on_hold(const protocol::Disk& disk) { return disk.kept && disk.kept->on_hold; }

std::string copies_on_hold_message(const protocol::Disk& disk) {
    // The way out is the copies command with the disk's name run through quoted_text, so it can be
    // pasted back into a shell.
    return fmt::format(
        "the saved files of {} could not all be brought back: it is at {} with what came back, and its copies are "
        "on hold ({} copies {})",
        disk.name, disk.mount_point, "volimo", quoted_text(disk.name));
}

namespace {

std::vector<Row> copies_table(const std::vector<protocol::SavedCopy>& copies, uint64_t now) {
    // The header row comes first, and the single now passed in makes every row's age count from
    // the same moment.
    std::vector<Row> rows{{"#", "SAVED", "DISK", "FILE"}};
    for (const protocol::SavedCopy& copy : copies)
        rows.push_back({fmt::format("{}", copy.number), format_ago(copy.saved_at, now), format_size(copy.disk_size),
                        format_size(copy.file_size)});
    return rows;
}

nlohmann::ordered_json copies_json(const protocol::answer::Copies& answer) {
    // Ordered JSON keeps the keys in the order they are set here, and holdReason is written only
    // when the answer carries one.
    nlohmann::ordered_json copies = nlohmann::ordered_json::array();
    for (const protocol::SavedCopy& copy : answer.copies) copies.push_back(protocol::to_json(copy));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["copies"] = std::move(copies);
    out["onHold"] = answer.on_hold;
    if (answer.hold_reason) out["holdReason"] = protocol::to_json(*answer.hold_reason);
    return out;
}

base::Result<protocol::answer::Copies> ask_copies(const std::string& disk) {
    return answer_as<protocol::answer::Copies>(ask_expecting(protocol::request::Copies{protocol::DiskRef{disk}}));
}

}  // namespace

Outcome run_command(const command::SaveKept& save) {
    auto answer = ask_with_progress(protocol::request::Save{protocol::DiskRef{save.disk}},
                                    fmt::format("Saving the files of {}", save.disk));
    // Only the kind of answer is checked; the disk it returns is not used, and the line printed
    // names the disk as typed.
    TRY(answer_as<protocol::answer::Disk>(std::move(answer)));
    done_line(fmt::format("Saved the files of {}", save.disk));
    return {};
}

Outcome run_command(const command::Copies& command) {
    protocol::answer::Copies answer = TRY(ask_copies(command.disk));
    // The JSON form returns at once, so the on-hold notes below appear only in the text form.
    if (command.json) {
        print_json(copies_json(answer));
        return {};
    }
    if (answer.copies.empty())
        write_out(fmt::format(
            "No copies of {} yet: they are saved when it is ejected, every 10 minutes if its files changed unless "
            "another interval is chosen in the app's Settings, and before the computer shuts down or sleeps.\n",
            shown(command.disk)));
    else
        print_table(copies_table(answer.copies, static_cast<uint64_t>(std::time(nullptr))));
    // The hold is reported after the table or the empty note, with both ways out: bring back a
    // numbered copy, or let the current files count.
    if (answer.on_hold)
        write_out(fmt::format(
            "The copies are on hold: they could not be brought back, so they are not saved over. Bring one back with "
            "{} copies {} --restore N --yes, or let the files on the disk now count with --keep-current.\n",
            "volimo", quoted_text(command.disk)));
    // Which copy failed, and how, so the user knows which one to bring back.
    if (answer.on_hold && answer.hold_reason)
        write_out(fmt::format("Copy {}, saved {}: {}\n", answer.hold_reason->copy,
                              format_ago(answer.hold_reason->saved_at, static_cast<uint64_t>(std::time(nullptr))),
                              shown(answer.hold_reason->reason)));
    return {};
}

// The copy is named by its number together with the ID the listing shows
// for it, so that a save rotating the copies in between brings back no other
// copy than the one the user saw under that number.
Outcome run_command(const command::CopiesRestore& restore) {
    protocol::answer::Copies listing = TRY(ask_copies(restore.disk));
    std::optional<uint64_t> id;
    // If no listed copy has that number, the ID stays unset and the request carries none; if
    // several had it, the last one found would set it.
    for (const protocol::SavedCopy& copy : listing.copies)
        if (copy.number == restore.number) id = copy.id;
    protocol::request::RestoreCopy request{protocol::DiskRef{restore.disk}, restore.number, id, restore.force};
    auto answer = ask_with_progress(request, fmt::format("Bringing back copy {} of {}", restore.number, restore.disk));
    protocol::Disk disk = TRY(answer_as<protocol::answer::Disk>(std::move(answer))).disk;
    // Redirected folders are put right before the hold check, so their links follow the disk even
    // when the command then fails.
    put_redirects_right();
    // A restore can answer with a disk whose copies are still on hold; the command then fails with
    // the message naming the way out.
    if (copies_on_hold(disk)) return base::fail(copies_on_hold_message(disk));
    done_line(fmt::format("Brought back copy {} of {} at {}", restore.number, disk.name, disk.mount_point));
    return {};
}

Outcome run_command(const command::CopiesKeepCurrent& keep) {
    protocol::request::KeepCurrent request{protocol::DiskRef{keep.disk}, std::nullopt};
    // The request's second field is left unset, and a plain done answer is all that is expected
    // back.
    TRY(answer_as<protocol::answer::Done>(ask_expecting(request)));
    done_line(fmt::format("The files on {} now count: they are saved over from now on", keep.disk));
    return {};
}

}  // namespace cli
