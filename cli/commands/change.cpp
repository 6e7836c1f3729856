// `resize`, `rename`, `folders`, `seed` and `keep`: one request each that
// changes a disk in place, and one line saying how the disk is now.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>

#include "base/error.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/disk.h"
#include "cli/output.h"
#include "protocol/json.h"

namespace cli {

namespace {

// Shared by rename, folders, seed and keep: each fills only the fields of the change it means to
// set, and the disk comes back as the daemon now has it, so the lines printed report the daemon's
// values rather than the typed ones. A failed request, or an answer of another kind, is passed up
// by TRY.
base::Result<protocol::Disk> ask_configure(const std::string& disk, protocol::DiskChange change) {
    protocol::request::Configure request{protocol::DiskRef{disk}, std::move(change), std::nullopt};
    auto answer = TRY(answer_as<protocol::answer::Disk>(ask_expecting(request)));
    return std::move(answer.disk);
}

bool valid_utf8(std::string_view text) {
    // Serialising a JSON string made from the text throws when its bytes are not valid UTF-8, so
    // the dump serves only as a check and its result is dropped.
    auto json = nlohmann::json(std::string(text));
    try {
        (void)json.dump();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The folder's canonical absolute path, links resolved; it must exist.
base::Result<std::string> canonical_folder(const std::string& typed) {
    // realpath with a null buffer allocates its result with malloc; it is copied into the string
    // and freed before the UTF-8 check can return.
    char* resolved = ::realpath(typed.c_str(), nullptr);
    if (!resolved) return base::fail(fmt::format("{}: {}", typed, base::system_error_text(errno)));
    std::string path(resolved);
    std::free(resolved);
    if (!valid_utf8(path)) return base::fail("the path is not UTF-8");
    return path;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    // A separator goes before every item but the first: {"a", "b", "c"} gives "a, b, c", and no
    // items give an empty string.
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

Outcome run_command(const command::Resize& resize) {
    protocol::request::Resize request{protocol::DiskRef{resize.disk}, resize.size};
    // Unlike the configure requests, resizing goes through the progress request with a label, and
    // the line printed reports the size and use the daemon answered with.
    auto answer = TRY(answer_as<protocol::answer::Disk>(ask_with_progress(request, fmt::format("Resizing {}", resize.disk))));
    const protocol::Disk& disk = answer.disk;
    done_line(fmt::format("{} is {} now, {} of it used", disk.name, format_size(disk.size), format_size(disk.used)));
    return {};
}

Outcome run_command(const command::Rename& rename) {
    protocol::DiskChange change;
    change.name = rename.name;
    protocol::Disk disk = TRY(ask_configure(rename.disk, std::move(change)));
    done_line(fmt::format("Renamed it {}: {}", disk.name, disk.mount_point));
    // A new name can give the disk a new mount point, so the links of redirected folders are made
    // to follow it.
    put_redirects_right();
    return {};
}

Outcome run_command(const command::Folders& folders) {
    protocol::DiskChange change;
    change.folders = folders.folders;
    protocol::Disk disk = TRY(ask_configure(folders.disk, std::move(change)));
    if (disk.folders.empty()) done_line(fmt::format("{} makes no folders now", disk.name));
    else done_line(fmt::format("{} makes {} whenever it is made", disk.name, joined(disk.folders)));
    return {};
}

Outcome run_command(const command::Seed& seed) {
    protocol::DiskChange change;
    // With no folder typed, the seed is sent as an empty string instead of being left unset; the
    // line printed then follows whatever seed the answered disk holds.
    change.seed = seed.folder ? TRY(canonical_folder(*seed.folder)) : std::string();
    protocol::Disk disk = TRY(ask_configure(seed.disk, std::move(change)));
    if (!disk.seed) done_line(fmt::format("Nothing is copied onto {} now", disk.name));
    else done_line(fmt::format("{} is copied onto {} whenever it is made", *disk.seed, disk.name));
    return {};
}

Outcome run_command(const command::Keep& keep) {
    protocol::DiskChange change;
    change.keep_files = keep.keep;
    change.copies = keep.copies;
    protocol::Disk disk = TRY(ask_configure(keep.disk, std::move(change)));
    if (!disk.kept)
        done_line(fmt::format("{} no longer keeps its files: it is made empty; its saved copies stay while it is "
                              "a startup disk",
                              disk.name));
    else done_line(fmt::format("{} keeps its files, and {} earlier copies of them", disk.name, disk.kept->copies));
    return {};
}

}  // namespace cli
