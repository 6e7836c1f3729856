// Making a disk through the daemon, until the answer says it is attached,
// against doing the same by hand: running mkdir and mount -t tmpfs as a
// person would, and, as the floor, the bare system calls. Run through
// create_disk.sh, which starts a daemon in a private mount namespace. The
// daemon does more per disk (checks, attributes, a detached mount filled
// before it is attached, one socket round trip); it should stay within twice
// the commands by hand.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>
#include <cstdlib>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "base/fd.h"
#include "protocol/answer.h"
#include "protocol/request.h"

namespace {

constexpr uint64_t kDiskSize = 64ull << 20;

std::string round_trip(std::string_view request) {
    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string_view("/run/volimo/volimo.sock").copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return {};
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    ::shutdown(socket.get(), SHUT_WR);
    std::string answer;
    char buffer[16384];
    for (ssize_t got; (got = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(got));
    return answer;
}

void BM_CreateThroughDaemon(benchmark::State& state) {
    protocol::DiskSpec spec;
    spec.name = "Bench";
    spec.size = kDiskSize;
    spec.folders = {"cache", "tmp"};
    const std::string create = protocol::write_request(protocol::request::Create{spec, false, false});
    const std::string eject =
        protocol::write_request(protocol::request::Eject{protocol::DiskRef{"Bench"}, true, std::nullopt});
    for (auto _ : state) {
        auto answer = protocol::read_answer(round_trip(create));
        if (!answer || !std::holds_alternative<protocol::answer::Disk>(*answer)) {
            state.SkipWithError("the daemon did not make the disk");
            break;
        }
        state.PauseTiming();
        round_trip(eject);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateThroughDaemon)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MountByHand(benchmark::State& state) {
    const char* parent = "/run/media/by-hand";
    const char* folder = "/run/media/by-hand/Bench";
    ::mkdir("/run/media", 0755);
    ::mkdir(parent, 0711);
    const std::string options = "size=" + std::to_string(kDiskSize) + ",mode=700";
    for (auto _ : state) {
        if (::mkdir(folder, 0700) < 0 ||
            ::mount("volimo-by-hand", folder, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) < 0 ||
            ::mkdir("/run/media/by-hand/Bench/cache", 0755) < 0 || ::mkdir("/run/media/by-hand/Bench/tmp", 0755) < 0) {
            state.SkipWithError("the tmpfs could not be mounted by hand");
            break;
        }
        state.PauseTiming();
        ::umount2(folder, MNT_DETACH);
        ::rmdir(folder);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MountByHand)->UseRealTime()->Unit(benchmark::kMicrosecond);

extern "C" char** environ;

// Runs a program and waits for it; false unless it exits 0.
bool run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CommandsByHand(benchmark::State& state) {
    const std::string folder = "/run/media/by-hand/Bench";
    const std::string options = "nosuid,nodev,size=" + std::to_string(kDiskSize) + ",mode=700";
    for (auto _ : state) {
        if (!run({"/bin/mkdir", "-p", "-m", "700", folder}) ||
            !run({"/bin/mount", "-t", "tmpfs", "-o", options, "volimo-by-hand", folder}) ||
            !run({"/bin/mkdir", folder + "/cache", folder + "/tmp"})) {
            state.SkipWithError("the commands failed");
            break;
        }
        state.PauseTiming();
        ::umount2(folder.c_str(), MNT_DETACH);
        ::rmdir(folder.c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CommandsByHand)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
