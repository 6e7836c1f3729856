// A command-line front of the disk archive, for the archive benchmarks
// (bench/archive_bench.sh), which time it beside GNU tar:
//   bench_archive_tool write <folder> <archive>
//   bench_archive_tool scan <archive>
//   bench_archive_tool restore <archive> <folder>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <string_view>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/file_system_space.h"
#include "base/sys.h"
#include "files/archive_restore.h"
#include "files/archive_scan.h"
#include "files/archive_writer.h"
#include "files/stream.h"

namespace {

// Prints the failed step and the error's message to stderr; 1 is the exit status of every failed
// step in this tool.
int fail(std::string_view what, const base::Error& error) {
    fmt::print(stderr, "{}: {}\n", what, error.message);
    return 1;
}

int write(const char* folder, const char* archive) {
    // The folder is opened O_PATH, only as a handle for the writer to start from.
    base::Fd root(::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    base::Fd out(::open(archive, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!root || !out) return fail("open", base::Error::from_errno());
    auto fs = base::sys::fstatfs(root.get());
    if (!fs) return fail("statfs", fs.error());
    // The disk's size comes from space_of over the statfs figures of the folder's file system, and
    // its inode count from f_files of the same figures.
    uint64_t disk_size = base::space_of(*fs).size;
    files::FdSink sink(out.get());
    // The JSON text and the time in seconds are passed as they are; the sink is flushed
    // afterwards, so a write that succeeded can still fail at the flush.
    auto written = files::write_disk_archive(root.get(), sink, disk_size, fs->f_files, R"({"bench":1})",
                                             static_cast<uint64_t>(::time(nullptr)));
    if (!written) return fail("write", written.error());
    if (auto flushed = sink.flush(); !flushed) return fail("flush", flushed.error());
    return 0;
}

int scan(const char* archive) {
    base::Fd in(::open(archive, O_RDONLY | O_CLOEXEC));
    if (!in) return fail("open", base::Error::from_errno());
    files::FdSource source(in.get());
    auto scanned = files::scan_disk_archive(source);
    if (!scanned) return fail("scan", scanned.error());
    // Prints the three totals the scan returns, on one line.
    fmt::print("data {} inodes {} inode space {}\n", scanned->data_bytes, scanned->inodes, scanned->inode_space);
    return 0;
}

int restore(const char* archive, const char* folder) {
    base::Fd in(::open(archive, O_RDONLY | O_CLOEXEC));
    base::Fd root(::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!in || !root) return fail("open", base::Error::from_errno());
    files::FdSource source(in.get());
    auto restored = files::restore_disk_archive(source, root.get(), files::Owners::archived);
    if (!restored) return fail("restore", restored.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing command reads as empty and falls through to the usage line; each command also
    // needs its exact count of arguments.
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 4) return write(argv[2], argv[3]);
    if (command == "scan" && argc == 3) return scan(argv[2]);
    if (command == "restore" && argc == 4) return restore(argv[2], argv[3]);
    fmt::print(stderr, "usage: {} write <folder> <archive> | scan <archive> | restore <archive> <folder>\n", argv[0]);
    // 64 is the sysexits usage status, which tells a bad command line apart from a failed step.
    return 64;
}
