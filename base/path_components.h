// Paths compared and tidied by their components, as text: no file system is
// looked at here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// The components between slashes, empty ones left out.
std::vector<std::string_view> path_components(std::string_view path);

// Repeated "/" and "." components go, a final "/" goes; ".." stays. An
// absolute path stays absolute; "" stays "".
std::string normalise_path(std::string_view path);

// `path` equals `folder` or lies below it, by components.
bool path_within(std::string_view path, std::string_view folder);

// One lies inside the other, or they are the same, by components.
bool paths_overlap(std::string_view a, std::string_view b);

// A path cut at its last slash: the folder part and the name after it
// ("/a/b" gives "/a" and "b", "/a" gives "/" and "a"). A path without a
// slash gives `without_slash` as its folder: "." where the path is taken
// relative to the working folder, "" where such a path has no folder.
std::pair<std::string, std::string> split_last(std::string_view path, std::string_view without_slash);

// The text after the last slash or backslash (a final slash ignored).
std::string_view last_component(std::string_view path);

}  // namespace base
