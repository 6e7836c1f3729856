#include "daemon/disks/adopt.h"

#include "base/log.h"
#include "daemon/server/soon.h"

namespace daemon {

namespace {

void left_out(const MountEntry& entry, std::string_view reason) {
    base::log_warning("the disk at {} is left out: {}", lossy_utf8(entry.mount_point), reason);
}

}  // namespace

std::vector<DiskRecord> adopt_mounted(std::chrono::milliseconds limit) {
    auto table = read_mount_table();
    if (!table) return {};
    std::vector<Soon<base::Result<DiskRecord>>> probes;
    for (const MountEntry& entry : table->entries)
        probes.push_back(start_soon([entry] { return adopt_disk(entry); }));
    auto deadline = SoonClock::now() + limit;

    std::vector<DiskRecord> records;
    for (size_t i = 0; i < probes.size(); ++i) {
        const MountEntry& entry = table->entries[i];
        if (!probes[i].started()) {
            left_out(entry, "a thread cannot be made for it");
            continue;
        }
        auto answer = probes[i].wait_until(deadline);
        if (!answer) left_out(entry, "its folder did not answer in time");
        else if (!*answer) left_out(entry, answer->error().message);
        else records.push_back(std::move(**answer));
    }
    return records;
}

void take_in_mounted_disks(Daemon& daemon) {
    std::vector<DiskRecord> records = adopt_mounted();
    std::lock_guard lock(daemon.registry);
    for (DiskRecord& record : records) daemon.disks.disks.push_back(std::move(record));
}

}  // namespace daemon
