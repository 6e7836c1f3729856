// Removing what a restore made in a scratch folder: restored folders may have
// any mode, so each is opened up before the tree goes.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace test_support {

inline void remove_tree(const std::string& path) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(path, ec);
}

}  // namespace test_support
