// Status round trips against a running daemon: one connection, one request,
// one answer, as the command-line program does it. Run through
// status_roundtrip.sh, which starts a daemon in a private mount namespace.
// Besides the rate, prints the median and 99th percentile latency over all
// clients, and how many connections were turned away (over the per-user limit).

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

#include "base/fd.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string socket_path() {
    const char* path = std::getenv("VOLIMO_SOCKET");
    return path ? path : "/run/volimo/volimo.sock";
}

// One exchange; the answer's bytes, empty when the daemon turned us away.
std::string round_trip(const std::string& path, std::string_view request) {
    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return {};
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    ::shutdown(socket.get(), SHUT_WR);
    std::string answer;
    char buffer[16384];
    while (true) {
        ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    return answer;
}

struct Latencies {
    std::mutex mutex;
    std::map<int, std::vector<double>> by_threads;  // microseconds
    std::map<int, uint64_t> turned_away;
};
Latencies latencies;

void BM_StatusRoundTrip(benchmark::State& state) {
    const std::string path = socket_path();
    const std::string request = R"({"version":1,"request":"status"})";
    std::vector<double> mine;
    uint64_t turned_away = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::string answer = round_trip(path, request);
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (answer.empty()) {
            ++turned_away;
            continue;
        }
        if (answer.find(R"("answer":"status")") == std::string::npos) {
            state.SkipWithError("the daemon did not answer with a status");
            break;
        }
        mine.push_back(took);
    }
    state.SetItemsProcessed(static_cast<int64_t>(mine.size()));
    state.counters["turned_away"] = static_cast<double>(turned_away);
    std::lock_guard lock(latencies.mutex);
    auto& all = latencies.by_threads[state.threads()];
    all.insert(all.end(), mine.begin(), mine.end());
    latencies.turned_away[state.threads()] += turned_away;
}
BENCHMARK(BM_StatusRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [threads, values] : latencies.by_threads) {
        fmt::print("{} client(s): {} round trips, median {:.0f} us, 99th percentile {:.0f} us, {} turned away\n",
                   threads, values.size(), percentile(values, 0.5), percentile(values, 0.99),
                   latencies.turned_away[threads]);
    }
}
