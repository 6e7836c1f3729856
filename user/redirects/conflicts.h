// Whether a folder may be put on a disk: it must not be one already, lie in
// or hold a folder kept on a disk (or what leads there, or a moved-aside
// original), the disk itself, the settings folder, a folder of keys, or the
// home or data folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "user/places.h"
#include "user/redirects/redirects.h"

namespace user {

using Resolver = std::function<std::string(const std::string&)>;

// The deepest existing ancestor of `path` (the path itself excluded) with
// links resolved, joined with the rest; unchanged when none resolves.
std::string resolve_ancestors(const std::string& path);
// The whole path with links resolved; unchanged when that fails.
std::string resolve_whole(const std::string& path);

struct ConflictScene {
    const std::vector<Redirect>* entries = nullptr;
    std::string mount_point;  // the disk's
    std::string settings;     // the settings folder
    Resolver ancestors = resolve_ancestors;
    Resolver whole = resolve_whole;
    std::string home = home_folder();
    std::string data = data_folder();
    std::string config = config_folder();
};

// The failure message for putting `folder` on the disk, or none.
std::optional<std::string> conflict_of(const std::string& folder, const ConflictScene& scene);

}  // namespace user
