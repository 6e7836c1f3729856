// Which folders may go on a disk, with links resolved by a table.
#include <map>

#include <gtest/gtest.h>

#include "user/redirects/conflicts.h"

namespace {

using user::Redirect;
using user::RedirectTarget;

// Builds a listed folder kept on the disk mounted at the Build path, with an optional backup
// folder. The other fields are fixed.
Redirect entry(std::string folder, std::optional<std::string> backup = std::nullopt) {
    return Redirect{"/run/media/ann/Build", "", RedirectTarget::of_folder(folder), folder, backup, "x"};
}

TEST(RedirectConflicts, Table) {
    // HOME is set so that messages shorten paths under it to "~".
    setenv("HOME", "/home/ann", 1);
    std::vector<Redirect> entries = {
        entry("/home/ann/.npm/_cacache"),
        entry("/home/ann/obj", "/home/ann/obj.memvane-original"),
    };
    // /home/ann/link leads to /data/ann; /data/ann/deep is /home/ann/obj/deep.
    std::map<std::string, std::string> links = {
        {"/home/ann/link/out", "/data/ann/out"},
        {"/data/ann/deep/x", "/home/ann/obj/deep/x"},
        {"/media/at", "/home/ann/mnt"},
    };
    // Maps each listed path to its link target and returns any other path unchanged. It captures
    // links by reference, so later changes to links are seen.
    auto table = [&](const std::string& path) {
        auto found = links.find(path);
        return found == links.end() ? path : found->second;
    };
    // The scene holds a pointer to entries, so the vector must outlive it. The same table resolves
    // paths in both places that take a resolver.
    user::ConflictScene scene{&entries, "/run/media/ann/Build", "/home/ann/.config/quorvane-memvane", table, table};
    struct Case {
        std::string folder;
        std::string failure;  // empty: allowed
    };
    // A listed folder is matched after "//" and a trailing "/" are dropped, though the message
    // echoes the folder as given. A folder inside or above a listed folder or its backup is
    // refused, also when the table resolves it there. A folder resolved elsewhere is allowed.
    const std::vector<Case> cases = {
        {"/home/ann/src/out", ""},
        {"/home/ann/link/out", ""},
        {"/home/ann/obj", "~/obj is on a RAM disk already"},
        {"/home/ann//obj/", "~/obj/ is on a RAM disk already"},
        {"/home/ann/obj/deep", "~/obj/deep is in a folder kept on a RAM disk, or holds one: take that off first"},
        {"/home/ann/.npm", "~/.npm is in a folder kept on a RAM disk, or holds one: take that off first"},
        {"/home/ann/obj.memvane-original/a", "~/obj.memvane-original/a is in a folder kept on a RAM disk, or holds one: take that off first"},
        {"/run/media/ann/Build/x/y", "/run/media/ann/Build/x/y is in a folder kept on a RAM disk, or holds one: take that off first"},
        {"/data/ann/deep/x", "/data/ann/deep/x is in a folder kept on a RAM disk, or holds one: take that off first"},
        {"/run/media/ann/Build/other", "/run/media/ann/Build/other is on the disk, or the disk is in it"},
        // The first rule that meets it speaks.
        {"/run/media", "/run/media is in a folder kept on a RAM disk, or holds one: take that off first"},
        {"/home/ann/.config", "~/.config holds Memvane's settings, which stay where they are"},
        {"/home/ann", "~/ is in a folder kept on a RAM disk, or holds one: take that off first"},
    };
    for (const Case& c : cases) {
        auto got = user::conflict_of(c.folder, scene);
        // An empty optional means the folder is allowed. Otherwise it holds the refusal message.
        if (c.failure.empty()) EXPECT_FALSE(got) << c.folder << ": " << got.value_or("");
        else EXPECT_EQ(got.value_or("(allowed)"), c.failure) << c.folder;
    }
    // With no entries, the same folders are caught by later rules: the home folder holds the
    // settings folder, and /run/media holds the mount point.
    std::vector<Redirect> none;
    user::ConflictScene empty{&none, "/run/media/ann/Build", "/home/ann/.config/quorvane-memvane", table, table};
    EXPECT_EQ(user::conflict_of("/home/ann", empty).value_or(""),
              "~/ holds Memvane's settings, which stay where they are");
    EXPECT_EQ(user::conflict_of("/run/media", empty).value_or(""), "/run/media is on the disk, or the disk is in it");
    // Keys, passwords and the user's own folders stay, whoever names them.
    user::ConflictScene elsewhere{&none, "/run/media/ann/Build", "/etc/xdg/quorvane-memvane", table, table,
                                  "/home/ann", "/home/ann/.local/share"};
    // Here the settings folder lies outside home, and home and data are named explicitly. Key and
    // password folders below home are refused, and so are their parents. Home, its parents and the
    // data folder are refused as the user's own. Matching goes by place below home, not by name,
    // so a .ssh elsewhere and .sshx are allowed, as are caches and another user's home.
    const std::vector<Case> own = {
        {"/home/ann/.ssh", "~/.ssh holds keys or passwords, which stay where they are"},
        {"/home/ann/.ssh/keys", "~/.ssh/keys holds keys or passwords, which stay where they are"},
        {"/home/ann/.gnupg", "~/.gnupg holds keys or passwords, which stay where they are"},
        {"/home/ann/.pki/nssdb", "~/.pki/nssdb holds keys or passwords, which stay where they are"},
        {"/home/ann/.password-store", "~/.password-store holds keys or passwords, which stay where they are"},
        {"/home/ann/.local/share/keyrings", "~/.local/share/keyrings holds keys or passwords, which stay where they are"},
        {"/home/ann/.aws", "~/.aws holds keys or passwords, which stay where they are"},
        {"/home/ann/.azure", "~/.azure holds keys or passwords, which stay where they are"},
        {"/home/ann/.kube/cache", "~/.kube/cache holds keys or passwords, which stay where they are"},
        {"/home/ann/.docker", "~/.docker holds keys or passwords, which stay where they are"},
        {"/home/ann/.mozilla/firefox", "~/.mozilla/firefox holds keys or passwords, which stay where they are"},
        {"/home/ann/.config/gcloud", "~/.config/gcloud holds keys or passwords, which stay where they are"},
        {"/home/ann/.config/google-chrome/Default", "~/.config/google-chrome/Default holds keys or passwords, which stay where they are"},
        {"/home/ann/.config/BraveSoftware", "~/.config/BraveSoftware holds keys or passwords, which stay where they are"},
        {"/home/ann/.config", "~/.config holds keys or passwords, which stay where they are"},
        {"/home/ann/.config/Code/Cache", ""},
        {"/home/ann/.local", "~/.local holds your own files, which stay where they are"},
        {"/home/ann", "~/ holds your own files, which stay where they are"},
        {"/home", "/home holds your own files, which stay where they are"},
        {"/home/ann/.local/share", "~/.local/share holds your own files, which stay where they are"},
        {"/home/ann/link/.ssh", ""},  // another folder of that name
        {"/home/ann/.sshx", ""},
        {"/home/ann/.local/share/NuGet/http-cache", ""},
        {"/home/ann/.cache", ""},
        {"/home/ann/.cache/pip", ""},
        {"/home/bob", ""},
    };
    for (const Case& c : own) {
        auto got = user::conflict_of(c.folder, elsewhere);
        if (c.failure.empty()) EXPECT_FALSE(got) << c.folder << ": " << got.value_or("");
        else EXPECT_EQ(got.value_or("(allowed)"), c.failure) << c.folder;
    }
    // Keys kept elsewhere through a link stay too, and a data folder elsewhere.
    elsewhere.home = "/home/ann";
    // A data folder away from home: its parent /srv is refused, but a folder below it is allowed.
    elsewhere.data = "/srv/ann-data";
    // Added after the scene was built: ~/.ssh now resolves to /keys/ann, so that place and its
    // parent are refused as keys.
    links["/home/ann/.ssh"] = "/keys/ann";
    EXPECT_EQ(user::conflict_of("/keys/ann", elsewhere).value_or(""), "/keys/ann holds keys or passwords, which stay where they are");
    EXPECT_EQ(user::conflict_of("/keys", elsewhere).value_or(""), "/keys holds keys or passwords, which stay where they are");
    EXPECT_EQ(user::conflict_of("/srv", elsewhere).value_or(""), "/srv holds your own files, which stay where they are");
    EXPECT_EQ(user::conflict_of("/srv/ann-data/app", elsewhere).value_or("allowed"), "allowed");

    // A disk at a folder reached through a link is found by its real place.
    scene.mount_point = "/media/at";
    // The new mount point resolves through the table to ~/mnt, so a folder below ~/mnt counts as
    // on the disk.
    EXPECT_EQ(user::conflict_of("/home/ann/mnt/x", scene).value_or(""),
              "~/mnt/x is on the disk, or the disk is in it");
}

}  // namespace
