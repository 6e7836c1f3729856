// `eject` and `erase`. Eject goes on past a disk that fails, so that one
// busy disk does not keep the others mounted.
#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/disk.h"
#include "cli/output.h"

namespace cli {

namespace {

struct EjectItem {
    std::string label;  // the disk as typed, or its name with --all
    protocol::request::Eject request;
};

// Each failure is a warning as it happens; the command's own failure then
// only sums them up.
Outcome eject_each(const std::vector<EjectItem>& items) {
    size_t failed = 0;
    for (const EjectItem& item : items) {
        auto done = answer_as<protocol::answer::Done>(
            ask_with_progress(item.request, fmt::format("Ejecting {}", item.label)));
        if (done) {
            done_line(fmt::format("Ejected {}", item.label));
        } else {
            warn_line(item.label, done.error().message);
            ++failed;
        }
    }
    put_redirects_right();
    if (failed == 0) return {};
    if (items.size() == 1) return already_reported();
    return base::fail("not every disk was ejected");
}

}  // namespace

Outcome run_command(const command::Eject& eject) {
    std::vector<EjectItem> items;
    for (const std::string& disk : eject.disks)
        items.push_back({disk, protocol::request::Eject{protocol::DiskRef{disk}, eject.force, std::nullopt}});
    return eject_each(items);
}

// Every disk of the caller's as the status lists them, each named by its ID
// and key, so a disk that took another's place meanwhile is left alone.
Outcome run_command(const command::EjectAll& eject) {
    protocol::Status status = TRY(ask_status());
    std::vector<EjectItem> items;
    for (const protocol::Disk& disk : status.disks)
        if (disk.owner == status.you)
            items.push_back({disk.name, protocol::request::Eject{protocol::DiskRef{disk.id}, eject.force, disk.key}});
    if (items.empty()) {
        write_out("You have no RAM disks.\n");
        return {};
    }
    return eject_each(items);
}

Outcome run_command(const command::Erase& erase) {
    protocol::request::Erase request{protocol::DiskRef{erase.disk}, false, std::nullopt};
    auto answer = ask_with_progress(request, fmt::format("Erasing {}", erase.disk));
    protocol::Disk disk = TRY(answer_as<protocol::answer::Disk>(std::move(answer))).disk;
    done_line(fmt::format("Erased {}: it is empty now", disk.name));
    put_redirects_right();
    return {};
}

}  // namespace cli
