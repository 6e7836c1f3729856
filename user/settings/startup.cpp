/*
 * Plans and makes an archive's startup disks. startup_disks_to_make skips names the user already
 * has and works out each mount point. making_order puts containing disks first. make_in_passes
 * calls the maker repeatedly, retrying failures while a pass still makes some disk.
 */
#include "user/settings/startup.h"

#include <fmt/format.h>

#include "base/path_components.h"
#include "user/places.h"
#include "user/settings/disk_names.h"

namespace user {

namespace {

// `first` must be made before `then`: `then` lies in its folder, or is
// filled from a folder in it.
bool must_precede(const PlannedDisk& first, const PlannedDisk& then) {
    std::string outer = base::normalise_path(first.mount_point);
    std::string inner = base::normalise_path(then.mount_point);
    // Equal mount points do not count, so two disks planned at the same place do not wait for each
    // other.
    if (inner != outer && base::path_within(inner, outer)) return true;
    // E.g. a disk mounted at /m/a must come before one whose seed is /m/a/src.
    return then.spec.seed && base::path_within(base::normalise_path(*then.spec.seed), outer);
}

bool free_to_go(const std::vector<PlannedDisk>& disks, size_t index) {
    for (size_t other = 0; other < disks.size(); ++other)
        if (other != index && must_precede(disks[other], disks[index])) return false;
    return true;
}

}  // namespace

std::vector<PlannedDisk> startup_disks_to_make(const std::vector<protocol::DiskSpec>& archive,
                                               const protocol::Status& status) {
    std::vector<PlannedDisk> planned;
    for (const protocol::DiskSpec& spec : archive) {
        if (startup_disk_named(status, spec.name)) continue;
        // An explicit folder wins. Otherwise access all goes under the shared folder and any other
        // access under the user's own folder, e.g. "Work" with own folder /home/u/Disks gives
        // /home/u/Disks/Work.
        std::string mount_point = spec.folder ? *spec.folder
                                  : spec.access == protocol::Access::all ? join_path(status.shared_folder, spec.name)
                                                                          : join_path(status.own_folder, spec.name);
        planned.push_back({spec, std::move(mount_point)});
    }
    return planned;
}

std::vector<PlannedDisk> making_order(std::vector<PlannedDisk> disks) {
    std::vector<PlannedDisk> ordered;
    ordered.reserve(disks.size());
    while (!disks.empty()) {
        size_t next = 0;
        while (next < disks.size() && !free_to_go(disks, next)) ++next;
        // When every remaining disk waits on another, as in a cycle, the first is taken anyway, so
        // each round removes one disk and the loop ends.
        if (next == disks.size()) next = 0;
        ordered.push_back(std::move(disks[next]));
        disks.erase(disks.begin() + static_cast<std::ptrdiff_t>(next));
    }
    return ordered;
}

std::vector<std::string> make_in_passes(const std::vector<PlannedDisk>& disks, const MakeStartupDisk& make) {
    struct Waiting {
        const PlannedDisk* disk;
        std::string failure;
    };
    std::vector<Waiting> left;
    for (const PlannedDisk& disk : disks) left.push_back({&disk, {}});
    std::vector<std::string> problems;
    bool made_some = true;
    // A pass that makes nothing ends the loop, so disks that never succeed cannot retry forever.
    while (made_some && !left.empty()) {
        made_some = false;
        std::vector<Waiting> next;
        for (Waiting& waiting : left) {
            auto made = make(waiting.disk->spec);
            if (!made) {
                // Only the latest failure is kept for a disk that fails in several passes.
                next.push_back({waiting.disk, made.error().message});
                continue;
            }
            made_some = true;
            if (made->seed_problem)
                problems.push_back(fmt::format("{}: {}", waiting.disk->spec.name, *made->seed_problem));
        }
        left = std::move(next);
    }
    for (const Waiting& waiting : left) problems.push_back(fmt::format("{}: {}", waiting.disk->spec.name, waiting.failure));
    return problems;
}

}  // namespace user
