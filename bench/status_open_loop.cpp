// Status requests at a fixed rate, whatever the server does with them: the
// tail latency a server shows to clients that do not wait for each other.
// Each client sends on a schedule of its own (the clients' schedules
// interleaved into one even stream of the total rate), on a fresh connection
// each time as the protocol has one request per connection, and goes on
// sending on schedule while earlier requests are still unanswered. A
// request's latency counts from the time it was due, not from when it went
// out, so a client that falls behind does not hide the wait it was made to
// take (clients that send only when answered measure a server at the rate it
// chooses). Run by bench/run-all, against the daemon and against the minimal
// server:
//     bench_status_open_loop <clients> <requests per second in all> <seconds>
// with the socket at $VOLIMO_SOCKET, else the daemon's. Prints one line:
//     open loop: N requests, median M us, 99th percentile P us, U not answered, L sent late
// A request turned away (closed unanswered) or never answered counts as
// slower than any answered one.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <vector>

#include "base/fd.h"

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the timer
constexpr std::string_view kRequest = R"({"version":1,"request":"status"})";
constexpr std::string_view kStatusAnswer = R"("answer":"status")";
// How long the last requests may take to be answered once sending is over.
constexpr auto kLastAnswers = std::chrono::seconds(10);
// A send later than this after it was due counts as sent late: the client
// side could not keep up (its lateness is in the latency all the same).
constexpr auto kLate = std::chrono::milliseconds(1);

constexpr double kNotAnswered = std::numeric_limits<double>::infinity();

std::string socket_path() {
    const char* path = std::getenv("VOLIMO_SOCKET");
    return path ? path : "/run/volimo/volimo.sock";
}

struct Outcome {
    std::vector<double> latencies;  // microseconds; kNotAnswered for none
    uint64_t not_answered = 0;
    uint64_t sent_late = 0;
};

// One request under way: its connection, when it was due, what came back.
struct InFlight {
    base::Fd socket;
    Clock::time_point due;
    std::string answer;
};

// Connects and sends the whole request; the connection then waits for the
// answer without blocking the client. None when the server refused at once.
base::Fd send_request(const std::string& path) {
    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return {};
    if (::send(socket.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
        return {};
    ::shutdown(socket.get(), SHUT_WR);
    ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
    return socket;
}

void arm(int timer, Clock::time_point at) {
    auto since = at.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec when{};
    when.it_value.tv_sec = seconds.count();
    when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // 0 would disarm
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Every client's schedule, driven from one thread: the connections are
// fresh each time, so the server sees only when requests come, and one
// thread leaves the cores to the server where eight threads would take
// turns with it.
class Clients {
public:
    Clients(std::string path, int clients, Clock::time_point start, Clock::duration gap, Clock::time_point stop)
        : path_(std::move(path)), period_(clients * gap), stop_(stop) {
        for (int i = 0; i < clients; ++i) next_.push_back(start + i * gap);
    }

    Outcome run() {
        epoll_ = base::Fd(::epoll_create1(EPOLL_CLOEXEC));
        timer_ = base::Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        watch(timer_.get(), 0);
        arm_next();
        auto give_up = stop_ + kLastAnswers;
        while ((sending() || !flying_.empty()) && Clock::now() < give_up) {
            epoll_event events[64];
            int n = ::epoll_wait(epoll_.get(), events, 64, 100);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == 0) send_due();
                else take_answer(events[i].data.u64);
            }
        }
        for (size_t i = 0; i < flying_.size(); ++i) not_answered();
        return std::move(outcome_);
    }

private:
    Clock::time_point& earliest() { return *std::min_element(next_.begin(), next_.end()); }
    bool sending() { return earliest() < stop_; }
    void arm_next() {
        if (sending()) arm(timer_.get(), earliest());
    }

    void watch(int fd, uint64_t key) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    }

    // Every request due by now goes out, however late, in the order they
    // were due; then the timer waits for the next one.
    void send_due() {
        uint64_t expirations = 0;
        (void)!::read(timer_.get(), &expirations, sizeof expirations);
        auto now = Clock::now();
        while (sending() && earliest() <= now) {
            auto& due = earliest();
            if (now - due > kLate) ++outcome_.sent_late;
            InFlight request{send_request(path_), due, {}};
            due += period_;
            if (!request.socket) {
                not_answered();
                continue;
            }
            uint64_t key = ++last_key_;
            watch(request.socket.get(), key);
            flying_.emplace(key, std::move(request));
            now = Clock::now();
        }
        arm_next();
    }

    void take_answer(uint64_t key) {
        auto it = flying_.find(key);
        if (it == flying_.end()) return;
        InFlight& request = it->second;
        char buffer[16384];
        while (true) {
            ssize_t got = ::recv(request.socket.get(), buffer, sizeof buffer, 0);
            if (got > 0) {
                request.answer.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
            break;  // the end of the answer, or a connection reset
        }
        auto took = std::chrono::duration<double, std::micro>(Clock::now() - request.due).count();
        if (request.answer.find(kStatusAnswer) != std::string::npos) outcome_.latencies.push_back(took);
        else not_answered();
        flying_.erase(it);  // closes the connection, which leaves the epoll set
    }

    void not_answered() {
        ++outcome_.not_answered;
        outcome_.latencies.push_back(kNotAnswered);
    }

    std::string path_;
    std::vector<Clock::time_point> next_;  // each client's next send
    Clock::duration period_;
    Clock::time_point stop_;
    base::Fd epoll_;
    base::Fd timer_;
    std::map<uint64_t, InFlight> flying_;
    uint64_t last_key_ = 0;
    Outcome outcome_;
};

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

std::string micros(double value) { return std::isinf(value) ? "inf" : fmt::format("{:.0f}", value); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fmt::print(stderr, "usage: {} <clients> <requests per second> <seconds>\n", argv[0]), 2;
    int clients = std::atoi(argv[1]);
    double rate = std::atof(argv[2]);
    double seconds = std::atof(argv[3]);
    if (clients < 1 || !(rate > 0) || !(seconds > 0)) return fmt::print(stderr, "{}: numbers above 0\n", argv[0]), 2;

    // Each client sends every clients / rate; client i starts i / rate after
    // the first, so that together they send every 1 / rate.
    auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto start = Clock::now() + std::chrono::milliseconds(100);
    auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Outcome all = Clients(socket_path(), clients, start, gap, stop).run();
    size_t requests = all.latencies.size();
    double median = percentile(all.latencies, 0.5);
    double p99 = percentile(all.latencies, 0.99);
    fmt::print("open loop: {} requests, median {} us, 99th percentile {} us, {} not answered, {} sent late\n", requests,
               micros(median), micros(p99), all.not_answered, all.sent_late);
}
