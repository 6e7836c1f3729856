// A template taken from a disk's status record and the user's redirects.
#include <gtest/gtest.h>

#include "user/templates/disk.h"

namespace {

using user::KnownFolder;
using user::RedirectTarget;

protocol::Disk disk_record() {
    protocol::Disk disk;
    disk.id = 40;
    disk.name = "Build";
    disk.mount_point = "/home/ann/obj";
    disk.size = 536870912;
    disk.access = protocol::Access::me;
    disk.at_folder = true;
    disk.folders = {"Temp", "logs"};
    disk.seed = "/home/ann/seed";
    disk.key = "k1";
    disk.startup = true;
    return disk;
}

user::Redirect entry(std::string disk, std::string key, RedirectTarget target, std::string on_disk) {
    return user::Redirect{std::move(disk), std::move(key), std::move(target), "/home/ann/" + on_disk, std::nullopt,
                          on_disk};
}

TEST(TemplateOfDisk, TheDescriptionAsTheStatusShowsIt) {
    protocol::Disk disk = disk_record();
    user::Template value = user::template_of_disk(disk, {});
    EXPECT_EQ(value.title, "");
    EXPECT_EQ(value.spec, (protocol::DiskSpec{"Build", 536870912, protocol::Access::me, "/home/ann/obj",
                                              {"Temp", "logs"}, "/home/ann/seed", false, 2}));
    EXPECT_TRUE(value.startup);
    EXPECT_TRUE(value.redirects.empty());

    // A disk in the place the daemon chose has no folder; kept files bring
    // their number of copies.
    disk.at_folder = false;
    disk.mount_point = "/run/media/ann/Build";
    disk.kept = protocol::Kept{5, std::nullopt, false, std::nullopt};
    value = user::template_of_disk(disk, {});
    EXPECT_EQ(value.spec.folder, std::nullopt);
    EXPECT_TRUE(value.spec.keep_files);
    EXPECT_EQ(value.spec.copies, 5u);
}

TEST(TemplateOfDisk, TheDistinctTargetsOfItsEntriesInListOrder) {
    protocol::Disk disk = disk_record();
    auto npm = RedirectTarget::of_known(KnownFolder::npm);
    auto code = RedirectTarget::of_app("Code");
    auto pip = RedirectTarget::of_known(KnownFolder::pip);
    std::vector<user::Redirect> list{
        entry("/elsewhere", "k1", pip, "pip-cache"),            // same key, moved since: belongs
        entry("/mnt/x", "k2", npm, "npm-cache"),                 // another disk's: does not
        entry("/home/ann/obj", "k1", code, "code-cache/Cache"),
        entry("/home/ann/obj", "k1", code, "code-cache/GPUCache"),
        entry("/home/ann/obj", "", npm, "npm-cache-2"),          // no key, the same folder: belongs
    };
    EXPECT_EQ(user::template_of_disk(disk, list).redirects, (std::vector<RedirectTarget>{pip, code, npm}));
    // Without keys, the mount point tells.
    disk.key.clear();
    EXPECT_EQ(user::template_of_disk(disk, list).redirects, (std::vector<RedirectTarget>{code, npm}));
}

}  // namespace
