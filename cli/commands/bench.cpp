// `bench`: how fast a disk writes, reads and makes small files, measured
// with the user's own rights in a private folder on it; with --compare the
// disk of the home folder is measured the same way beside it.
#include <fcntl.h>
#include <optional>

#include <fmt/format.h>

#include "base/sys.h"
#include "cli/commands/bench_table.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "diskspeed/measure.h"
#include "user/places.h"

namespace cli {

namespace {

// The daemon made the disk's folder, so a link on the way would lead to some
// other place than the disk the status names.
base::Result<diskspeed::Measurement> measure_disk(const protocol::Disk& disk, uint64_t test_size) {
    auto opened = base::sys::openat2(AT_FDCWD, disk.mount_point.c_str(), O_RDONLY | O_DIRECTORY, 0,
                                     RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (!opened) return std::unexpected(base::Error::system(opened.error().code, disk.mount_point));
    Progress progress(fmt::format("Measuring {}", disk.name));
    return diskspeed::measure_open_folder(opened->get(), disk.mount_point, test_size);
}

base::Result<diskspeed::Measurement> measure_home(uint64_t test_size) {
    Progress progress("Measuring the disk of your home folder");
    return diskspeed::measure_folder(user::home_folder(), test_size);
}

}  // namespace

Outcome run_command(const command::Bench& bench) {
    FoundDisk found = TRY(find_status_disk(bench.disk));
    const protocol::Disk& disk = found.disk;
    std::optional<uint64_t> test_size = diskspeed::bench_test_size(diskspeed::free_room(disk.size, disk.used));
    if (!test_size) return base::fail(fmt::format("{} has too little free space to measure", disk.name));
    diskspeed::Measurement measured = TRY(measure_disk(disk, *test_size));
    std::optional<diskspeed::Measurement> home;
    if (bench.compare) home = TRY(measure_home(*test_size));
    print_table(bench_rows(disk.name, measured, home));
    return {};
}

}  // namespace cli
