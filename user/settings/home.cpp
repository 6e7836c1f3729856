/*
 * Rewrites home-folder paths in an imported archive. moved_home_path normalises the path and the
 * old home and checks containment by components. It then rebuilds the path under the new home from
 * the components past the old home. move_home_paths applies this to optional folders and seeds and
 * to folder-kind targets.
 */
#include "user/settings/home.h"

#include "base/path_components.h"

namespace user {

namespace {

// With "/" as the old home every absolute path would lie inside it, so only an absolute home other
// than the root moves anything.
bool moves_anything(std::string_view from) { return from.starts_with('/') && from != "/"; }

void move(std::optional<std::string>& path, std::string_view from, std::string_view to) {
    if (path) *path = moved_home_path(*path, from, to);
}

void move(protocol::DiskSpec& spec, std::string_view from, std::string_view to) {
    move(spec.folder, from, to);
    move(spec.seed, from, to);
}

void move(RedirectTarget& target, std::string_view from, std::string_view to) {
    if (target.kind == RedirectTarget::Kind::folder) target.value = moved_home_path(target.value, from, to);
}

}  // namespace

std::string moved_home_path(std::string_view path, std::string_view from, std::string_view to) {
    std::string old_home = base::normalise_path(from);
    if (!moves_anything(old_home)) return std::string(path);
    std::string normal = base::normalise_path(path);
    if (!base::path_within(normal, old_home)) return std::string(path);
    std::string moved(to);
    auto parts = base::path_components(normal);
    // Components past those of the old home are appended, e.g. /home/a/x/y, moved from /home/a to
    // /Users/b, becomes /Users/b/x/y.
    for (size_t i = base::path_components(old_home).size(); i < parts.size(); ++i) {
        moved += '/';
        moved += parts[i];
    }
    return base::normalise_path(moved);
}

void move_home_paths(SettingsArchive& archive, std::string_view home) {
    const std::string from = archive.home_folder;
    for (protocol::DiskSpec& spec : archive.startup_disks) move(spec, from, home);
    for (DiskRedirect& redirect : archive.redirects) move(redirect.target, from, home);
    for (Template& value : archive.templates) {
        move(value.spec, from, home);
        for (RedirectTarget& target : value.redirects) move(target, from, home);
    }
}

}  // namespace user
