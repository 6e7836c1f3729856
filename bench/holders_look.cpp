// The look for programs holding a disk against `fuser -m` (psmisc) on the
// same disk, with a few hundred processes running, one of them working on
// the disk. Needs root: it mounts a tmpfs in a private mount namespace.
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/disks/holders.h"

namespace {

constexpr int kSleepers = 300;

struct Setup {
    std::string disk;
    volimod::DiskDevice device;
    std::vector<pid_t> children;
    bool ok = false;

    Setup() {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) < 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
            return;
        char name[] = "/tmp/volimo-bench-XXXXXX";
        if (!::mkdtemp(name) || ::mount("volimo-bench", name, "tmpfs", 0, "mode=755") < 0) return;
        disk = name;
        struct stat st;
        ::stat(name, &st);
        device = volimod::DiskDevice::of(st.st_dev);
        for (int i = 0; i < kSleepers; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (int fd = 3; fd < 1024; ++fd) ::close(fd);
                // One of them works on the disk, so both tools find a holder.
                if (::chdir(i == kSleepers / 2 ? disk.c_str() : "/") < 0) ::_exit(1);
                for (;;) ::pause();
            }
            children.push_back(pid);
        }
        ok = true;
    }
    ~Setup() {
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        if (!disk.empty()) {
            ::umount2(disk.c_str(), MNT_DETACH);
            ::rmdir(disk.c_str());
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_look_for_holders(benchmark::State& state) {
    if (!setup().ok) return state.SkipWithError("needs root");
    for (auto _ : state) {
        auto holders = volimod::look_for_holders(setup().device);
        if (!holders || holders->empty()) return state.SkipWithError("the look found no holder");
        benchmark::DoNotOptimize(holders);
    }
}

void BM_fuser_m(benchmark::State& state) {
    if (!setup().ok) return state.SkipWithError("needs root");
    double cpu_seconds = 0;
    for (auto _ : state) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("fuser", "fuser", "-m", setup().disk.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        cpu_seconds += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("fuser found no holder");
    }
    // fuser's own processor time, which the CPU column (this process's) leaves out.
    state.counters["fuser_cpu_ms"] = benchmark::Counter(cpu_seconds * 1000, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_look_for_holders)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_fuser_m)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
