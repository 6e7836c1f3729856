// Steps many suites take: a user's shell line, a disk by name, a clean slate.
#include <sys/mount.h>

#include "tests/e2e/harness/harness.h"

namespace e2e {

// Runs the line through /bin/sh -c as the given user. A nonzero exit status fails the current
// test, and the message carries the line and its stderr; ASSERT_EQ returns only from this
// function, so the caller carries on unless it checks for fatal failures.
void as_user(const User& user, const std::string& line) {
    auto run = run_as(user, {"/bin/sh", "-c", line});
    ASSERT_EQ(run.status, 0) << line << ": " << run.err;
}

std::optional<protocol::Disk> disk_named(const User& user, const std::string& name) {
    for (const protocol::Disk& disk : status_of(user).disks)
        if (disk.name == name) return disk;
    return std::nullopt;
}

void remove_every_disk() {
    using namespace protocol;
    // First the startup entries of both test users are removed, then every disk in root's status
    // is ejected, and last any mount whose source is "volimo" is lazily detached.
    for (const User* user : {&vtest1, &vtest2})
        for (const StartupDisk& startup : status_of(*user).startup)
            ask(*user, request::StartupRemove{DiskRef{startup.spec.name}, std::nullopt});
    for (const Disk& disk : status_of(root).disks) ask(root, request::Eject{DiskRef{disk.id}, true, std::nullopt});
    for (const MountLine& line : mounts())
        if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
}

}  // namespace e2e
