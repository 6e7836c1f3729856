// `grow`: a larger size, as far as the memory left for programs and the
// other disks allows, then the same resize as `resize`.
#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/grow_step.h"
#include "cli/output.h"

namespace cli {

Outcome run_command(const command::Grow& grow) {
    FoundDisk found = TRY(find_status_disk(grow.disk));
    const protocol::Disk& disk = found.disk;
    Growth growth = plan_growth(grow_figures(found.status, disk));
    if (!growth.new_size)
        return base::fail(fmt::format("{} cannot grow: the memory left is for programs and the other disks", disk.name));
    if (grow.dry_run) {
        write_out(fmt::format("{} would be {}, now {}\n", shown(disk.name), format_size(*growth.new_size),
                              format_size(disk.size)));
        return {};
    }
    // By its ID: the name typed could meanwhile mean another disk.
    protocol::request::Resize request{protocol::DiskRef{disk.id}, *growth.new_size};
    auto answer = ask_with_progress(request, fmt::format("Resizing {}", disk.id));
    protocol::Disk resized = TRY(answer_as<protocol::answer::Disk>(std::move(answer))).disk;
    done_line(fmt::format("{} is {} now, {} of it used", resized.name, format_size(resized.size),
                          format_size(resized.used)));
    return {};
}

}  // namespace cli
