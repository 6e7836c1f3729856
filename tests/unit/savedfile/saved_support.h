// Shared pieces of the saved-disk tests: scratch folders under /tmp, a small
// tree to save, a listing to compare trees by, and raw file bytes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "savedfile/saved.h"

namespace savedfile::testing {

class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/volimo-saved-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~Scratch() {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return fmt::format("{}/{}", path_, name); }

private:
    std::string path_;
};

inline base::Fd open_dir(const std::string& path) {
    return base::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that do not repeat within a chunk, so moved chunks cannot match.
inline std::string varied_bytes(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A few files (one over three chunks), a folder, a symbolic link.
inline void make_tree(const std::string& root) {
    std::filesystem::create_directories(root + "/folder/inner");
    write_bytes(root + "/small.txt", "hello\n");
    write_bytes(root + "/folder/big.bin", varied_bytes(200000, 7));
    write_bytes(root + "/folder/inner/empty", "");
    ::chmod((root + "/small.txt").c_str(), 0640);
    ::chmod((root + "/folder/inner").c_str(), 0750);
    std::filesystem::create_symlink("folder/big.bin", root + "/link");
}

// path → kind, mode and contents (or link target), for comparing trees.
inline std::map<std::string, std::string> listing(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Lexically: relative() resolves links, which would file a link
        // under the name of what it points to.
        std::string relative = entry.path().lexically_relative(root).string();
        struct stat st{};
        ::lstat(entry.path().c_str(), &st);
        std::string what = fmt::format("{:o} ", st.st_mode);
        if (S_ISLNK(st.st_mode)) what += std::filesystem::read_symlink(entry.path()).string();
        else if (S_ISREG(st.st_mode)) what += read_bytes(entry.path());
        out[relative] = what;
    }
    return out;
}

inline protocol::Disk disk_named(std::string name, std::string key = "00112233445566778899aabbccddeeff") {
    protocol::Disk disk;
    disk.name = std::move(name);
    disk.key = std::move(key);
    return disk;
}

}  // namespace savedfile::testing
