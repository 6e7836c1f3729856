// A command-line front of the daemon's kept-copy steps, for
// bench/kept_bench.sh, which times them beside rsync and GNU tar:
//   bench_kept_tool save <disk-folder> <saved-folder>
//     the archive written as "<key>.tar.new", synced, scanned and put in
//     place as the last copy, as a save does
//   bench_kept_tool bring-back <saved-folder> <disk-folder>
//     the last copy restored into the folder with its owners
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "daemon/kept/kept_copy.h"

namespace {

constexpr std::string_view kEy = "0123abcd";

int save(const char* disk, const std::string& saved) {
    base::Fd root(::open(disk, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fmt::print(stderr, "{}: cannot be opened\n", disk), 1;
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t id = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    auto about = volimod::write_kept_copy(root.get(), kEy, 0, id, static_cast<uint64_t>(now.tv_sec), saved);
    if (!about) return fmt::print(stderr, "{}\n", about.error().message), 1;
    return 0;
}

int bring_back(const std::string& saved, const char* disk) {
    base::Fd root(::open(disk, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fmt::print(stderr, "{}: cannot be opened\n", disk), 1;
    auto brought = volimod::bring_back_copy(saved, fmt::format("{}.tar", kEy), root.get());
    if (!brought) return fmt::print(stderr, "{}\n", brought.error().message), 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "save" && argc == 4) return save(argv[2], argv[3]);
    if (command == "bring-back" && argc == 4) return bring_back(argv[2], argv[3]);
    fmt::print(stderr, "usage: {} save <disk-folder> <saved-folder> | bring-back <saved-folder> <disk-folder>\n",
               argv[0]);
    return 64;
}
