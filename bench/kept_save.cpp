// The "nothing changed" test of a kept disk against a full save of it, on a
// tree of 100,000 small files in /dev/shm (a tmpfs, as a disk is): the test
// walks every entry's times; the save writes, syncs and scans the archive.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/sys.h"
#include "daemon/kept/change_test.h"
#include "daemon/kept/kept_copy.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
    std::string top;
    base::Fd root;

    Tree() {
        char pattern[] = "/dev/shm/volimo-kept-bench-XXXXXX";
        top = ::mkdtemp(pattern);
        std::string data(2048, 'x');
        for (int d = 0; d < 100; ++d) {
            std::string folder = top + "/disk/d" + std::to_string(d);
            fs::create_directories(folder);
            for (int n = 0; n < 1000; ++n) std::ofstream(folder + "/f" + std::to_string(n)) << data;
        }
        root = std::move(*base::sys::open_at(AT_FDCWD, (top + "/disk").c_str(), O_RDONLY | O_DIRECTORY));
    }
    ~Tree() { fs::remove_all(top); }
};

Tree& tree() {
    static Tree made;
    return made;
}

void NothingChanged(benchmark::State& state) {
    timespec later;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &later);
    later.tv_sec += 3600;  // every time is before it: the whole tree is walked
    for (auto _ : state) benchmark::DoNotOptimize(volimod::changed_since(tree().root.get(), later));
}

void FullSave(benchmark::State& state) {
    std::string saved = tree().top + "/saved";
    for (auto _ : state) {
        auto about = volimod::write_kept_copy(tree().root.get(), "00ff", 0, 1, 1, saved);
        if (!about) state.SkipWithError(about.error().message.c_str());
    }
}

BENCHMARK(NothingChanged)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(FullSave)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
