// Paths of an archive moved from the exporting user's home folder to this
// user's, by components.
#include <gtest/gtest.h>

#include <string>

#include "user/settings/home.h"

namespace {

// One row: a path, the old home, the new home and the result expected.
struct Move {
    std::string path;
    std::string from;
    std::string to;
    std::string moved;
};

// moved_home_path normalises both homes and compares by components. A path at or below the old
// home gets its remainder, normalised, appended to the new home, so "/home/ann/a" moved to "/"
// gives "/a". Every other path comes back exactly as given, including a relative path and an empty
// one. An old home that normalises to "/", or one that is empty or relative, moves nothing.
TEST(SettingsHome, PathsBelowTheOldHomeMove) {
    const Move cases[] = {
        {"/home/ann/seed", "/home/ann", "/home/bob", "/home/bob/seed"},
        {"/home/ann", "/home/ann", "/home/bob", "/home/bob"},
        {"/home/ann/", "/home/ann", "/home/bob", "/home/bob"},
        {"/home/ann//a/./b/", "/home/ann/", "/home/bob", "/home/bob/a/b"},
        {"/home/ann/a", "/home/ann", "/", "/a"},
        {"/home/ann/a", "/home//ann/.", "/tmp/home/bob", "/tmp/home/bob/a"},
        // Elsewhere, or only alike as text: unchanged, as written.
        {"/srv/seed", "/home/ann", "/home/bob", "/srv/seed"},
        {"/home/anna/seed", "/home/ann", "/home/bob", "/home/anna/seed"},
        {"/home", "/home/ann", "/home/bob", "/home"},
        {"home/ann/x", "/home/ann", "/home/bob", "home/ann/x"},
        {"", "/home/ann", "/home/bob", ""},
        // A home of "/", none, or a relative one moves nothing.
        {"/etc/x", "/", "/home/bob", "/etc/x"},
        {"/etc/x", "//", "/home/bob", "/etc/x"},
        {"/home/ann/x", "", "/home/bob", "/home/ann/x"},
        {"ann/x", "ann", "/home/bob", "ann/x"},
    };
    for (const Move& move : cases)
        EXPECT_EQ(user::moved_home_path(move.path, move.from, move.to), move.moved)
            << move.path << " from " << move.from << " to " << move.to;
}

// move_home_paths rewrites the folder and seed of each startup disk, each template's seed, and
// each folder target, both in redirects and in templates. The relative folder names "obj" stay,
// and the app named "home" is untouched because its value is not a path. A template without a
// folder keeps none, and home_folder keeps the old value.
TEST(SettingsHome, EveryFolderOfTheArchiveMoves) {
    user::SettingsArchive archive;
    archive.home_folder = "/home/ann";
    protocol::DiskSpec spec{"Build", 1, protocol::Access::me, "/home/ann/build", {"obj"}, "/srv/seed"};
    archive.startup_disks = {spec};
    archive.redirects = {{"Build", user::RedirectTarget::of_folder("/home/ann/.cache/x")},
                         {"Build", user::RedirectTarget::of_app("home")},
                         {"Build", user::RedirectTarget::of_known(user::KnownFolder::npm)}};
    user::Template value;
    value.title = "T";
    value.spec = protocol::DiskSpec{"T", 1, protocol::Access::me, std::nullopt, {}, "/home/ann/seed"};
    value.redirects = {user::RedirectTarget::of_folder("/home/ann/obj"), user::RedirectTarget::of_folder("/opt")};
    archive.templates = {value};

    user::move_home_paths(archive, "/home/bob");
    EXPECT_EQ(archive.startup_disks[0].folder, "/home/bob/build");
    EXPECT_EQ(archive.startup_disks[0].seed, "/srv/seed");
    EXPECT_EQ(archive.startup_disks[0].folders, (std::vector<std::string>{"obj"}));
    EXPECT_EQ(archive.redirects[0].target.value, "/home/bob/.cache/x");
    EXPECT_EQ(archive.redirects[1].target, user::RedirectTarget::of_app("home"));
    EXPECT_EQ(archive.templates[0].spec.folder, std::nullopt);
    EXPECT_EQ(archive.templates[0].spec.seed, "/home/bob/seed");
    EXPECT_EQ(archive.templates[0].redirects[0].value, "/home/bob/obj");
    EXPECT_EQ(archive.templates[0].redirects[1].value, "/opt");
    EXPECT_EQ(archive.home_folder, "/home/ann");
}

}  // namespace
