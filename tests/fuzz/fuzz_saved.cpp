// Arbitrary bytes as a saved-disk file without a password: the first pass
// must judge them, and when it lets them through, the second pass must make
// only what lies inside a scratch folder of its own.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/sys.h"
#include "savedfile/saved.h"
#include "tests/support/remove_tree.h"

namespace {

using test_support::remove_tree;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char name[] = "/tmp/volimo-fuzz-saved-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    std::string scratch = name;
    std::string file = scratch + "/input.saved";
    {
        base::Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out || !base::sys::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(data), size)))
            std::abort();
    }
    // No password: a locked file stops before any key is derived.
    auto read = savedfile::read_saved_disk(file, std::nullopt);
    if (read) {
        std::string target = scratch + "/target";
        if (::mkdir(target.c_str(), 0700) != 0) std::abort();
        base::Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        (void)read->restore(root.get());
        // Nothing may appear beside the target and the input.
        for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
            auto leaf = entry.path().filename();
            if (leaf != "target" && leaf != "input.saved") std::abort();
        }
    }
    remove_tree(scratch);
    return 0;
}
