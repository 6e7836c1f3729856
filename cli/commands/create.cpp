// `create`: a disk description from the defaults and the options, its
// folders resolved on the user's side, sent as one create request.
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/disk.h"
#include "cli/commands/redirect.h"
#include "cli/commands/create_template.h"
#include "cli/output.h"
#include "cli/text.h"
#include "files/archive_records.h"
#include "protocol/json.h"

namespace cli {

namespace {

// The folder as the daemon must see it: absolute, with every link resolved
// here, where the user's working folder and rights apply. The daemon then
// refuses any link it meets on the way.
base::Result<std::string> canonical_folder(const std::string& typed) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(typed.c_str(), nullptr), &std::free);
    if (!resolved) return base::fail(fmt::format("{}: {}", typed, base::system_error_text(errno)));
    std::string path(resolved.get());
    if (!files::is_valid_utf8(path)) return base::fail("the path is not UTF-8");
    return path;
}

// The options typed take the place of the template's values, one by one.
base::Result<protocol::DiskSpec> spec_of(const command::Create& create, protocol::DiskSpec spec) {
    if (create.name) spec.name = *create.name;
    if (create.size) spec.size = *create.size;
    if (create.access) spec.access = *create.access;
    if (create.mount) spec.folder = *create.mount;
    if (create.folders) spec.folders = *create.folders;
    if (create.seed) spec.seed = *create.seed;
    if (create.copies) spec.copies = *create.copies;
    if (create.keep_files) spec.keep_files = true;
    if (spec.folder) spec.folder = TRY(canonical_folder(*spec.folder));
    if (spec.seed) spec.seed = TRY(canonical_folder(*spec.seed));
    return spec;
}

std::string made_tail(const protocol::Disk& disk) {
    if (!disk.startup) return "";
    return disk.kept ? ", made again at each start with its files" : ", made again at each start";
}

}  // namespace

Outcome run_command(const command::Create& create) {
    CreateStart start = TRY(create_start(create.template_name));
    protocol::DiskSpec spec = TRY(spec_of(create, std::move(start.spec)));
    std::string label = fmt::format("Creating {}", trim_space(spec.name));
    // Without a name the daemon may pick "RAMDisk 2"; a name typed is meant.
    protocol::request::Create request{std::move(spec), create.startup || start.startup, !create.name.has_value()};
    protocol::Disk disk = TRY(answer_as<protocol::answer::Disk>(ask_with_progress(request, label))).disk;
    if (create.json) print_json(protocol::to_json(disk));
    else done_line(fmt::format("Made {} at {}: {}{}", disk.name, disk.mount_point, format_size(disk.size), made_tail(disk)));
    if (disk.seed_problem) failure_line(*disk.seed_problem);
    put_redirects_right();
    // A template's folders go on the disk only where they exist.
    size_t failed = put_redirects(disk, start.redirects, user::Folders::existing, create.json);
    failed += put_typed_redirects(disk, create.redirects, create.json);
    if (failed > 0) return already_reported();
    return {};
}

}  // namespace cli
