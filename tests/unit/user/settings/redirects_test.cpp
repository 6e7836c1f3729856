// The folders on disks as an archive carries them, by disk name.
#include <gtest/gtest.h>

#include "user/settings/redirects.h"

namespace {

using user::RedirectTarget;

// Builds a Redirect from the mount point, key, target and folder path, with no optional value and
// "x" as the name on the disk.
user::Redirect entry(std::string disk, std::string key, RedirectTarget target, std::string folder) {
    return {std::move(disk), std::move(key), std::move(target), std::move(folder), std::nullopt, "x"};
}

// exported_redirects matches each entry to a disk by key, or by mount point when the entry has no
// key. It lists this user's running disks in status order, then the startup disks that are not
// mounted. An app's many folders become one entry. Entries on another user's disk or an unknown
// disk are dropped. The mounted startup disk "Build" is not listed a second time.
TEST(SettingsRedirects, OwnDisksFirstThenStartupDisksAway) {
    protocol::Status status;
    status.you = 1000;
    protocol::Disk build;
    build.name = "Build";
    build.mount_point = "/m/Build";
    build.key = "kb";
    build.owner = 1000;
    protocol::Disk theirs = build;
    theirs.name = "Theirs";
    theirs.mount_point = "/m/Theirs";
    theirs.key = "kt";
    theirs.owner = 1001;
    protocol::Disk moved = build;
    moved.name = "Moved";
    moved.mount_point = "/m/Moved";
    moved.key = "";
    status.disks = {theirs, build, moved};
    protocol::StartupDisk away;
    away.spec.name = "Away";
    away.mount_point = "/m/Away";
    away.key = "ka";
    protocol::StartupDisk there = away;
    there.spec.name = "Build";
    there.mount_point = "/m/Build";
    there.key = "kb";
    there.mounted = true;
    status.startup = {away, there};

    auto npm = RedirectTarget::of_known(user::KnownFolder::npm);
    auto code = RedirectTarget::of_app("Code");
    auto obj = RedirectTarget::of_folder("/home/ann/obj");
    std::vector<user::Redirect> list{
        entry("/m/Away", "ka", obj, "/home/ann/obj"),
        entry("/m/Theirs", "kt", npm, "/home/ann/.npm/_cacache"),
        entry("/m/Old", "kb", code, "/home/ann/.config/Code/Cache"),  // the key wins over the old mount point
        entry("/m/Old", "kb", code, "/home/ann/.config/Code/GPUCache"),
        entry("/m/Build", "kb", npm, "/home/ann/.npm/_cacache"),
        entry("/m/Moved", "", RedirectTarget::of_known(user::KnownFolder::pip), "/home/ann/.cache/pip"),
        entry("/m/Gone", "kg", RedirectTarget::of_known(user::KnownFolder::go), "/home/ann/.cache/go-build"),
    };
    auto exported = user::exported_redirects(status, list);
    std::vector<user::DiskRedirect> expected{
        {"Build", code}, {"Build", npm}, {"Moved", RedirectTarget::of_known(user::KnownFolder::pip)}, {"Away", obj}};
    EXPECT_EQ(exported, expected);

    // has_redirect finds build through the key, even for entries whose mount point is "/m/Old".
    // The Theirs disk has no entry for the app.
    EXPECT_TRUE(user::has_redirect(list, build, npm));
    EXPECT_TRUE(user::has_redirect(list, build, code));
    EXPECT_FALSE(user::has_redirect(list, build, obj));
    EXPECT_FALSE(user::has_redirect(list, theirs, code));
}

}  // namespace
