// Deleting a disk's tree of 100,000 files against `rm -rf` on the same tree,
// in a private mount namespace on a tmpfs. Needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/disks/erase.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// Sets up once per run a private mount namespace and a tmpfs on a fresh temporary folder; ok stays
// false when not root or when any step fails, and both benchmarks then skip.
struct Disk {
    std::string path;
    bool ok = false;
    Disk() {
        // Making every mount private recursively keeps the tmpfs mounted next from propagating out
        // of the new namespace.
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) < 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
            return;
        char name[] = "/tmp/volimo-bench-XXXXXX";
        if (!::mkdtemp(name) || ::mount("volimo-bench", name, "tmpfs", 0, "mode=755") < 0) return;
        path = name;
        ok = true;
    }
    ~Disk() {
        // path is set only after the mount succeeded, so an empty path means there is nothing to
        // unmount; the mount is detached, then its empty folder removed.
        if (path.empty()) return;
        ::umount2(path.c_str(), MNT_DETACH);
        ::rmdir(path.c_str());
    }
};

// A function-local static is built on the first call, so the namespace change happens only when a
// benchmark first asks for it.
Disk& disk() {
    static Disk d;
    return d;
}

// 100 folders of 1,000 small files each, below `top`.
void make_tree(const std::string& top) {
    ::mkdir(top.c_str(), 0755);
    for (int f = 0; f < kFolders; ++f) {
        std::string folder = top + "/folder" + std::to_string(f);
        ::mkdir(folder.c_str(), 0755);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            // Each file gets four bytes; the write's result is dropped, the (void)! only silencing
            // the unused-result warning.
            int fd = ::open((folder + "/file" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            (void)!::write(fd, "data", 4);
            ::close(fd);
        }
    }
}

void BM_delete_tree(benchmark::State& state) {
    if (!disk().ok) return state.SkipWithError("needs root");
    std::string top = disk().path + "/tree";
    for (auto _ : state) {
        // Building the tree and opening its root are paused, so only delete_tree is timed.
        state.PauseTiming();
        make_tree(top);
        int root = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        state.ResumeTiming();
        auto erased = volimod::delete_tree(root);
        state.PauseTiming();
        ::close(root);
        ::rmdir(top.c_str());
        // An error, or any outcome but Erased::done, ends the whole benchmark.
        if (!erased || *erased != volimod::Erased::done) return state.SkipWithError("not everything went");
        state.ResumeTiming();
    }
    // A fixed count per iteration: 100 folders × 1,000 files = 100,000.
    state.counters["files"] = kFolders * kFilesPerFolder;
}

void BM_rm_rf(benchmark::State& state) {
    if (!disk().ok) return state.SkipWithError("needs root");
    std::string top = disk().path + "/tree";
    for (auto _ : state) {
        state.PauseTiming();
        make_tree(top);
        state.ResumeTiming();
        // The fork, exec and wait are all timed, so the figure for rm includes starting the
        // process.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("rm", "rm", "-rf", "--", top.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("rm failed");
    }
    state.counters["files"] = kFolders * kFilesPerFolder;
}

// A fixed five iterations each, each of them rebuilding the whole tree while paused.
BENCHMARK(BM_delete_tree)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_rm_rf)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
