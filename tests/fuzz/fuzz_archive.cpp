// Arbitrary bytes as a disk archive: the scan must judge them, and the
// restore must make only what lies inside a scratch folder of its own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "files/archive_restore.h"
#include "files/archive_scan.h"
#include "tests/support/remove_tree.h"

namespace {

// Hands the input out in uneven reads, as the chunked container does.
struct BytesSource : files::Source {
    std::string_view data;
    size_t step;
    BytesSource(std::string_view bytes, size_t read_size) : data(bytes), step(read_size) {}
    base::Result<size_t> read(char* out, size_t size) override {
        size_t n = std::min<size_t>({size, step, data.size()});
        std::memcpy(out, data.data(), n);
        data.remove_prefix(n);
        return n;
    }
};

using test_support::remove_tree;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    size_t step = size == 0 ? 1 : 1 + data[size - 1] * 37;

    BytesSource scan_source(bytes, step);
    (void)files::scan_disk_archive(scan_source);

    char name[] = "/tmp/volimo-fuzz-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    std::string scratch = name;
    std::string target = scratch + "/target";
    if (::mkdir(target.c_str(), 0700) != 0) std::abort();
    {
        base::Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        BytesSource source(bytes, step);
        (void)files::restore_disk_archive(source, root.get(), files::Owners::caller);
    }
    // Nothing may appear beside the target.
    size_t beside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch)) beside += entry.path().filename() != "target";
    if (beside != 0) std::abort();
    remove_tree(scratch);
    return 0;
}
