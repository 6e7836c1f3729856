/*
 * Decides whether a folder may go on a disk by comparing it against each thing that must stay put.
 * Paths are compared both as written and with links resolved, through the scene's two resolvers.
 * The checks run in a fixed order: existing entries, their link targets and backups, the mount
 * point, the settings folder, the home and data folders, then the key folders. The first match
 * gives the message.
 */
#include "user/redirects/conflicts.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/key_folders.h"
#include "base/path_components.h"
#include "user/places.h"

namespace user {

namespace {

std::optional<std::string> real_path(const std::string& path) {
    // realpath with a null buffer allocates the result, and the unique_ptr frees it. realpath
    // fails when any component is missing, so a missing path gives nullopt.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// A path in both its forms: as written and with links resolved.
struct Forms {
    std::string written;
    std::string resolved;
};

bool overlap(const Forms& a, const Forms& b) {
    // All four pairings are tried, so two paths still count as overlapping when only one of them
    // reaches the other through a link.
    return base::paths_overlap(a.written, b.written) || base::paths_overlap(a.written, b.resolved) ||
           base::paths_overlap(a.resolved, b.written) || base::paths_overlap(a.resolved, b.resolved);
}

bool same_folder(const std::string& a, const std::string& b) {
    return a == b || (base::path_within(a, b) && base::path_within(b, a));
}

// `folder` is `root` or holds it, in any of their forms.
bool holds(const Forms& folder, const Forms& root) {
    // Only the root lying within the folder counts; a folder inside the home or data folder is
    // allowed.
    for (const std::string& f : {folder.written, folder.resolved})
        for (const std::string& r : {root.written, root.resolved})
            if (base::path_within(r, f)) return true;
    return false;
}

}  // namespace

std::string resolve_ancestors(const std::string& path) {
    auto parts = base::path_components(path);
    std::string root = path.starts_with('/') ? "/" : "";
    // Counts keep down from one short of the whole path to zero. For "/a/b/c", where "/a" links to
    // "/x", keep 2 tries "/a/b", which resolves to "/x/b", and the result is "/x/b/c". For an
    // absolute path, keep 0 tries "/".
    for (size_t keep = parts.size(); keep-- > 0;) {
        std::string ancestor = root;
        for (size_t i = 0; i < keep; ++i) ancestor = join_path(ancestor, parts[i]);
        // For a relative path, keep 0 gives an empty ancestor, which is skipped.
        if (ancestor.empty()) continue;
        auto resolved = real_path(ancestor);
        if (!resolved) continue;
        std::string joined = *resolved;
        for (size_t i = keep; i < parts.size(); ++i) joined = join_path(joined, parts[i]);
        return joined;
    }
    return path;
}

std::string resolve_whole(const std::string& path) { return real_path(path).value_or(path); }

std::optional<std::string> conflict_of(const std::string& folder, const ConflictScene& scene) {
    std::string shown = shown_path(folder);
    // An exact match with an entry is checked first, so the more specific message wins over the
    // overlap one below.
    for (const Redirect& entry : *scene.entries)
        if (same_folder(entry.folder, folder)) return fmt::format("{} is on a RAM disk already", shown);
    // The folder itself is resolved only through its ancestors, so a folder that is already a link
    // is compared by where it stands, not by where it leads.
    Forms self{folder, scene.ancestors(folder)};
    auto kept = [&](const std::string& path) { return overlap(self, {path, scene.ancestors(path)}); };
    for (const Redirect& entry : *scene.entries) {
        // The backup is compared only when the entry has one.
        if (kept(entry.folder) || kept(entry.link_target()) || (entry.backup && kept(*entry.backup)))
            return fmt::format("{} is in a folder kept on a RAM disk, or holds one: take that off first", shown);
    }
    if (overlap(self, {scene.mount_point, scene.whole(scene.mount_point)}))
        return fmt::format("{} is on the disk, or the disk is in it", shown);
    if (overlap(self, {scene.settings, scene.whole(scene.settings)}))
        return fmt::format("{} holds Memvane's settings, which stay where they are", shown);
    // The home and data folders hold what the user keeps: folders in them
    // may go on a disk, not they themselves or what holds them.
    for (const std::string& root : {scene.home, scene.data})
        if (holds(self, {root, scene.whole(root)}))
            return fmt::format("{} holds your own files, which stay where they are", shown);
    // Key folders are resolved only through their ancestors, like the folder itself.
    for (const std::string& secret : base::key_folders(scene.home, scene.config, scene.data))
        if (overlap(self, {secret, scene.ancestors(secret)}))
            return fmt::format("{} holds keys or passwords, which stay where they are", shown);
    return std::nullopt;
}

}  // namespace user
