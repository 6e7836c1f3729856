// Copying a 1 GiB seed onto a disk as its user (the daemon's run of its own
// program) against `cp -a` of the same seed onto the same disk, both from one
// tmpfs to another in a private mount namespace. Needs root.
//
// The runs start "/proc/self/exe": this program answers the copy mode itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/disks/erase.h"
#include "daemon/disks/seed.h"

namespace {

constexpr size_t kBigFiles = 12;
constexpr size_t kBigSize = 64 << 20;     // 768 MiB in large files
constexpr size_t kSmallFiles = 16384;
constexpr size_t kSmallSize = 16 << 10;   // 256 MiB in small files
const volimod::RunUser user{"volimo-bench-nobody", 61001, 61001};

struct Setup {
    std::string scratch, seed, disk;
    bool ok = false;

    Setup() {
        // The constructor returns early on any failure, leaving `ok` false so both benchmarks
        // skip; `unshare` gives this process its own mount table, and making "/" recursively
        // private keeps the tmpfs mounts below from propagating outside it.
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) < 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
            return;
        char name[] = "/tmp/volimo-bench-XXXXXX";
        if (!::mkdtemp(name) || ::mount("volimo-bench", name, "tmpfs", 0, "mode=755") < 0) return;
        scratch = name;
        seed = scratch + "/seed";
        disk = scratch + "/disk";
        ::mkdir(seed.c_str(), 0755);
        ::mkdir(disk.c_str(), 0755);
        // The disk is owned by uid and gid 61001, the same ids as `user`, with mode 700, so only
        // that user or root can enter it; 2 GiB holds one full 1 GiB copy.
        if (::mount("volimo-bench", disk.c_str(), "tmpfs", 0, "uid=61001,gid=61001,mode=700,size=2g") < 0) return;
        // One buffer of the large size serves every write: small files take only its first 16 KiB,
        // and errors from `open` and `write` are ignored.
        std::vector<char> data(kBigSize, 'x');
        auto write_file = [&](const std::string& path, size_t size) {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            (void)!::write(fd, data.data(), size);
            ::close(fd);
        };
        for (size_t i = 0; i < kBigFiles; ++i) write_file(seed + "/big" + std::to_string(i), kBigSize);
        // 16384 / 512 = 32 folders of 512 files each.
        for (size_t f = 0; f < kSmallFiles / 512; ++f) {
            std::string folder = seed + "/folder" + std::to_string(f);
            ::mkdir(folder.c_str(), 0755);
            for (size_t i = 0; i < 512; ++i) write_file(folder + "/file" + std::to_string(i), kSmallSize);
        }
        ok = true;
    }
    ~Setup() {
        // An empty `scratch` means the scratch mount never succeeded, so there is nothing to undo;
        // the disk is detached before scratch because it is mounted inside it.
        if (scratch.empty()) return;
        ::umount2(disk.c_str(), MNT_DETACH);
        ::umount2(scratch.c_str(), MNT_DETACH);
        ::rmdir(scratch.c_str());
    }

    void empty_disk() const {
        int root = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)volimod::delete_tree(root);
        ::close(root);
    }
};

// The function-local static is built on first use, so the seed is written once for both
// benchmarks.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_copy_seed(benchmark::State& state) {
    if (!setup().ok) return state.SkipWithError("needs root");
    int root = ::open(setup().disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        // Emptying the disk is paused out of the timing, so only the copy itself is measured.
        state.PauseTiming();
        setup().empty_disk();
        state.ResumeTiming();
        auto problem = volimod::copy_seed(user, setup().seed, root);
        if (problem) return state.SkipWithError(problem->c_str());
    }
    ::close(root);
    // Each iteration moves 12 × 64 MiB + 16384 × 16 KiB = 768 MiB + 256 MiB = 1 GiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kBigFiles * kBigSize + kSmallFiles * kSmallSize)));
}

void BM_cp_a(benchmark::State& state) {
    if (!setup().ok) return state.SkipWithError("needs root");
    // With the trailing "/.", cp copies the seed's contents into the disk rather than a "seed"
    // folder inside it.
    std::string from = setup().seed + "/.";
    for (auto _ : state) {
        state.PauseTiming();
        setup().empty_disk();
        state.ResumeTiming();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("cp", "cp", "-a", "--", from.c_str(), setup().disk.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kBigFiles * kBigSize + kSmallFiles * kSmallSize)));
}

// Real time is used because the work runs in other processes, whose CPU time this thread's clock
// would not count.
BENCHMARK(BM_copy_seed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_cp_a)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // This check comes before benchmark setup, because the copy runs this same program through
    // "/proc/self/exe" and that child must take the copy mode instead.
    if (volimod::is_seed_mode(argc, argv)) return volimod::run_seed_mode(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
