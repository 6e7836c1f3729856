#include "diskspeed/measure.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>

#include "base/sys.h"
#include "diskspeed/scratch_folder.h"

namespace diskspeed {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kResolveInside = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr const char* kLargeName = "large.bin";

struct FreeBytes {
    void operator()(std::byte* bytes) const { std::free(bytes); }
};

// One piece of the large file, aligned for direct input and output.
struct PieceBuffer {
    std::unique_ptr<std::byte, FreeBytes> bytes;

    static base::Result<PieceBuffer> make() {
        auto* raw = static_cast<std::byte*>(std::aligned_alloc(kBenchAlignment, kBenchPieceSize));
        if (!raw) return base::fail_errno();
        PieceBuffer buffer{std::unique_ptr<std::byte, FreeBytes>(raw)};
        fill_bench_pattern({raw, kBenchPieceSize});
        return buffer;
    }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.get()), kBenchPieceSize}; }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Opens a file of the test folder with direct input and output, or without
// it where the file system refuses it (EINVAL), so such a file system is
// still measured, with its cache. The retry leaves O_EXCL out because the
// refused open may already have made the file; the folder is private, so
// nothing else can have put one there.
base::Result<base::Fd> open_direct(const BenchFolder& folder, const char* name, int flags, mode_t mode) {
    auto opened = base::sys::openat2(folder.fd(), name, flags | O_DIRECT, mode, kResolveInside);
    if (!opened && opened.error().code == EINVAL)
        opened = base::sys::openat2(folder.fd(), name, flags & ~O_EXCL, mode, kResolveInside);
    if (!opened) return std::unexpected(base::Error::system(opened.error().code, folder.path_of(name)));
    return opened;
}

// Closed by hand: a failed close can be the first word of a failed write.
base::Result<void> close_file(base::Fd file, const std::string& path) {
    if (::close(file.release()) < 0 && errno != EINTR) return std::unexpected(base::Error::system(errno, path));
    return {};
}

base::Result<void> write_large(const BenchFolder& folder, const PieceBuffer& buffer, uint64_t pieces) {
    std::string path = folder.path_of(kLargeName);
    base::Fd file = TRY(open_direct(folder, kLargeName, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600));
    for (uint64_t piece = 0; piece < pieces; ++piece) {
        auto written = base::sys::write_all(file.get(), buffer.view());
        if (!written) return std::unexpected(base::Error::system(written.error().code, path));
    }
    return close_file(std::move(file), path);
}

base::Result<void> read_exactly(int fd, std::byte* into, size_t size) {
    if (TRY(base::sys::read_exact(fd, into, size)) < size) return std::unexpected(base::Error::system(ENODATA));
    return {};
}

// Reads into the buffer that was written from: the file holds the same
// bytes, so the pattern survives for any later use.
base::Result<void> read_large(const BenchFolder& folder, PieceBuffer& buffer, uint64_t pieces) {
    std::string path = folder.path_of(kLargeName);
    base::Fd file = TRY(open_direct(folder, kLargeName, O_RDONLY | O_NOFOLLOW, 0));
    for (uint64_t piece = 0; piece < pieces; ++piece) {
        auto read = read_exactly(file.get(), buffer.bytes.get(), kBenchPieceSize);
        if (!read) return std::unexpected(base::Error::system(read.error().code, path));
    }
    return close_file(std::move(file), path);
}

base::Result<void> remove_file(const BenchFolder& folder, const std::string& name) {
    auto removed = base::sys::unlinkat(folder.fd(), name.c_str(), 0);
    if (!removed) return std::unexpected(base::Error::system(removed.error().code, folder.path_of(name)));
    return {};
}

base::Result<void> make_small_file(const BenchFolder& folder, const std::string& name, std::string_view data) {
    std::string path = folder.path_of(name);
    auto opened = base::sys::openat2(folder.fd(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600,
                                     kResolveInside);
    if (!opened) return std::unexpected(base::Error::system(opened.error().code, path));
    auto written = base::sys::write_all(opened->get(), data);
    if (!written) return std::unexpected(base::Error::system(written.error().code, path));
    return close_file(std::move(*opened), path);
}

base::Result<void> make_and_remove_small_files(const BenchFolder& folder) {
    const std::string data(kBenchSmallFileSize, 'Z');
    for (unsigned n = 0; n < kBenchSmallFiles; ++n) TRY(make_small_file(folder, fmt::format("f{}", n), data));
    for (unsigned n = 0; n < kBenchSmallFiles; ++n) TRY(remove_file(folder, fmt::format("f{}", n)));
    return {};
}

base::Result<Measurement> measure_in(const BenchFolder& folder, uint64_t test_size) {
    PieceBuffer buffer = TRY(PieceBuffer::make());
    uint64_t pieces = bench_pieces(test_size);
    uint64_t bytes = pieces * kBenchPieceSize;

    Clock::time_point start = Clock::now();
    TRY(write_large(folder, buffer, pieces));
    double write_seconds = seconds_since(start);

    start = Clock::now();
    TRY(read_large(folder, buffer, pieces));
    double read_seconds = seconds_since(start);

    TRY(remove_file(folder, kLargeName));

    start = Clock::now();
    TRY(make_and_remove_small_files(folder));
    double small_seconds = seconds_since(start);

    return Measurement{bytes_per_second(bytes, write_seconds), bytes_per_second(bytes, read_seconds),
                       files_per_second(kBenchSmallFiles, small_seconds)};
}

}  // namespace

base::Result<Measurement> measure_open_folder(int folder, std::string_view shown, uint64_t test_size) {
    BenchFolder test = TRY(BenchFolder::make(folder, shown));
    auto measured = measure_in(test, test_size);
    // The folder goes whatever happened; a failed step's message wins over
    // a failed clean-up's.
    auto removed = test.remove();
    if (!measured) return measured;
    if (!removed) return std::unexpected(std::move(removed).error());
    return measured;
}

base::Result<Measurement> measure_folder(const std::string& folder, uint64_t test_size) {
    auto opened = base::sys::openat2(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY, 0, RESOLVE_NO_MAGICLINKS);
    if (!opened) return std::unexpected(base::Error::system(opened.error().code, folder));
    return measure_open_folder(opened->get(), folder, test_size);
}

}  // namespace diskspeed
