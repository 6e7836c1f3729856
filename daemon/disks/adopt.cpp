#include "daemon/disks/adopt.h"

#include <sys/statvfs.h>

#include "base/log.h"
#include "daemon/disks/writes_stopped.h"
#include "daemon/support/soon.h"

namespace volimod {

namespace {

void left_out(const MountEntry& entry, std::string_view reason) {
    base::log_warning("the disk at {} is left out: {}", lossy_utf8(entry.mount_point), reason);
}

// A disk is read-only only while an eject saves it for the last time; one
// found so was left by an eject that did not end (the daemon stopped in its
// middle), and its users get it back as it was.
void allow_writes_again(const MountEntry& entry, const DiskRecord& record) {
    struct statvfs status{};
    if (::fstatvfs(record.root.get(), &status) != 0 || !(status.f_flag & ST_RDONLY)) return;
    if (auto allowed = allow_writes(record.root.get()); !allowed)
        base::log_error("the disk at {} stays read-only: {}", lossy_utf8(entry.mount_point),
                        allowed.error().message);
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
        else {
            allow_writes_again(entry, **answer);
            records.push_back(std::move(**answer));
        }
    }
    return records;
}

void take_in_mounted_disks(Daemon& daemon) {
    std::vector<DiskRecord> records = adopt_mounted();
    std::lock_guard lock(daemon.registry);
    for (DiskRecord& record : records) daemon.disks.disks.push_back(std::move(record));
}

}  // namespace volimod
