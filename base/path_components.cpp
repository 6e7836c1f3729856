/*
 * Compares and splits slash-separated paths by components, without touching the file system. Empty
 * components from repeated or trailing slashes are dropped, and ".." stays an ordinary component.
 */
#include "base/path_components.h"

#include <algorithm>

namespace base {

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Empty pieces are skipped: "/a//b/" gives "a" and "b".
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string normalise_path(std::string_view path) {
    // The leading slash is kept, so "/" stays "/" and "" stays "".
    std::string out = path.starts_with('/') ? "/" : "";
    for (std::string_view part : path_components(path)) {
        if (part == ".") continue;
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    return out;
}

bool path_within(std::string_view path, std::string_view folder) {
    // An absolute path and a relative one are never within each other.
    if (path.starts_with('/') != folder.starts_with('/')) return false;
    auto inner = path_components(path);
    auto outer = path_components(folder);
    if (outer.size() > inner.size()) return false;
    // Whole components are compared, so "/home/ab" is not within "/home/a", and a path is within
    // itself.
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

bool paths_overlap(std::string_view a, std::string_view b) { return path_within(a, b) || path_within(b, a); }

std::pair<std::string, std::string> split_last(std::string_view path, std::string_view without_slash) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string(without_slash), std::string(path)};
    // A slash at index 0 keeps "/" as the folder: "/x" gives "/" and "x".
    return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string_view last_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // A backslash also counts as a separator here, unlike in path_components.
    size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace base
