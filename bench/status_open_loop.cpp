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
//     open loop: N requests, median M us, 99th percentile P us, U not answered,
//     L sent late, sends D us after due at the 99th percentile; <where it ran>
// A request turned away (closed unanswered) or never answered counts as
// slower than any answered one.
//
// The figures are the server's only when the client keeps its schedule, so
// the client keeps out of its own way. One thread sends and takes the
// answers: it waits for answers until a little before the next send is due,
// spins to the due time and sends, so that a late wake-up never makes a
// send late, and no second thread costs a switch per request. With more
// than one CPU, the client has one to itself, kept from halting (see
// KeptAwake), and the server (found by the socket's peer credentials) the
// others; both run in the real-time class for the run: other work on the
// machine, down to a shell a test starts, otherwise takes their CPU for a
// scheduler tick (4 ms) at a time, which alone makes the tail. The client
// never spins while waiting for answers: a real-time thread that keeps its
// CPU busy has the kernel hand the CPU to the others for milliseconds at a
// time. A send that still goes out more than 1 ms after it was due is
// counted, and how late sends went at the 99th percentile is printed.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/listing.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kRequest = R"({"version":1,"request":"status"})";
constexpr std::string_view kStatusAnswer = R"("answer":"status")";
// How long the last requests may take to be answered once sending is over.
constexpr auto kLastAnswers = std::chrono::seconds(10);
// A send later than this after it was due counts as sent late: the client
// side could not keep up (its lateness is in the latency all the same).
constexpr auto kLate = std::chrono::milliseconds(1);
// The client wakes this long before a send is due and spins the rest: more
// than a real-time thread's usual wake-up delay on a virtual machine.
constexpr Clock::duration kSpin = std::chrono::microseconds(50);

constexpr double kNotAnswered = std::numeric_limits<double>::infinity();

std::string socket_path() {
    const char* path = std::getenv("VOLIMO_SOCKET");
    return path ? path : "/run/volimo/volimo.sock";
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Connects and sends the whole request, never waiting: a server whose
// queue of connections is full refuses, as one that is not there. None when
// the server refused.
base::Fd send_request(const std::string& path) {
    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return {};
    if (::send(socket.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
        return {};
    ::shutdown(socket.get(), SHUT_WR);
    return socket;
}

// The process that listens at `path`, from a connection's peer credentials.
std::optional<pid_t> server_of(const std::string& path) {
    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        return std::nullopt;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0 || credentials.pid <= 0)
        return std::nullopt;
    return credentials.pid;
}

std::vector<pid_t> threads_of(pid_t process) {
    std::vector<pid_t> threads;
    base::Fd folder(::open(fmt::format("/proc/{}/task", process).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return threads;
    (void)base::for_each_entry(folder.get(), [&](std::string_view name, unsigned char) {
        if (int thread = std::atoi(name.data()); thread > 0) threads.push_back(thread);
        return true;
    });
    return threads;
}

std::string cpu_list(const cpu_set_t& set) {
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) text += (text.empty() ? "" : ",") + std::to_string(cpu);
    return text;
}

// Where and how the client and the server run for the measurement: both in
// the real-time class, so that other work on the machine (a build, tests
// starting processes) does not take their CPU for a scheduler tick at a
// time; and on CPUs apart when there are two or more, so neither takes the
// other's. The server's threads get their CPUs and scheduling back when this
// ends, threads it started meanwhile too.
class Placement {
public:
    explicit Placement(std::optional<pid_t> server) {
        if (!server) return;
        server_ = *server;
        errno = 0;
        nice_before_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(server_));
        policy_before_ = ::sched_getscheduler(server_);
        if (errno != 0 || policy_before_ < 0 || ::sched_getparam(server_, &param_before_) < 0 ||
            ::sched_getaffinity(server_, sizeof cpus_before_, &cpus_before_) < 0)
            return;
        placed_ = true;
        cpu_set_t all;
        if (::sched_getaffinity(0, sizeof all, &all) < 0) all = cpus_before_;
        cpu_set_t rest = all;
        if (CPU_COUNT(&all) >= 2) {
            int first = 0;
            while (!CPU_ISSET(first, &all)) ++first;
            CPU_ZERO(&client_);
            CPU_SET(first, &client_);
            CPU_CLR(first, &rest);
            apart_ = true;
        }
        sched_param real_time{.sched_priority = kPriority};
        for (pid_t thread : threads_of(server_)) {
            ::sched_setscheduler(thread, SCHED_FIFO, &real_time);
            if (apart_) ::sched_setaffinity(thread, sizeof rest, &rest);
        }
        said_ = apart_ ? fmt::format("client on CPU {} (kept from halting), server on CPU {}", cpu_list(client_),
                                     cpu_list(rest))
                       : std::string("client and server on the same CPUs");
    }
    ~Placement() {
        if (!placed_) return;
        for (pid_t thread : threads_of(server_)) {
            ::sched_setscheduler(thread, policy_before_, &param_before_);
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice_before_);
            ::sched_setaffinity(thread, sizeof cpus_before_, &cpus_before_);
        }
    }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    // Called on the client's thread.
    void place_client() const {
        if (!placed_) return;
        sched_param real_time{.sched_priority = kPriority};
        ::sched_setscheduler(0, SCHED_FIFO, &real_time);
        if (apart_) ::sched_setaffinity(0, sizeof client_, &client_);
    }
    std::string said() const { return placed_ ? said_ + ", both real-time (first in, first out)" : said_; }
    bool apart() const { return apart_; }

private:
    static constexpr int kPriority = 1;
    pid_t server_ = 0;
    bool placed_ = false;
    bool apart_ = false;
    int nice_before_ = 0;
    int policy_before_ = SCHED_OTHER;
    sched_param param_before_{};
    cpu_set_t cpus_before_{};
    cpu_set_t client_{};
    std::string said_ = "the server's process not found: placed as they were";
};

// Keeps the client's CPU from halting while the client waits: a thread of
// the idle class spins on it, which any other thread there, the client
// first, takes the CPU from at once. A virtual machine wakes a halted CPU
// through the host, tens of microseconds that would count against the
// server in every answer and make sends late.
class KeptAwake {
public:
    explicit KeptAwake(const Placement& placement) {
        if (!placement.apart()) return;
        spinner_ = std::thread([this, &placement] {
            placement.place_client();
            sched_param none{};
            ::sched_setscheduler(0, SCHED_IDLE, &none);
            while (!stop_.load(std::memory_order_relaxed)) {
            }
        });
    }
    ~KeptAwake() {
        stop_ = true;
        if (spinner_.joinable()) spinner_.join();
    }
    KeptAwake(const KeptAwake&) = delete;
    KeptAwake& operator=(const KeptAwake&) = delete;

private:
    std::atomic<bool> stop_ = false;
    std::thread spinner_;
};

// One request: when it was due, its connection while it waits, what came back.
struct Request {
    Clock::time_point due;
    base::Fd socket;
    std::string answer;
};

struct Outcome {
    std::vector<double> latencies;    // microseconds; kNotAnswered for none
    std::vector<double> send_delays;  // microseconds from due to the send
    uint64_t not_answered = 0;
    uint64_t sent_late = 0;
};

// The whole schedule on one thread, which sends what is due and otherwise
// takes what has come back.
class Run {
public:
    Run(std::string path, const Placement& placement, Clock::time_point start, Clock::duration gap, size_t count)
        : path_(std::move(path)), placement_(placement), requests_(count) {
        for (size_t i = 0; i < count; ++i) requests_[i].due = start + static_cast<Clock::rep>(i) * gap;
    }

    Outcome run() {
        placement_.place_client();
        epoll_ = base::Fd(::epoll_create1(EPOLL_CLOEXEC));
        outcome_.latencies.reserve(requests_.size());
        outcome_.send_delays.reserve(requests_.size());
        auto give_up = requests_.back().due + kLastAnswers;
        size_t next = 0;
        size_t waiting = 0;
        while ((next < requests_.size() || waiting > 0) && Clock::now() < give_up) {
            if (next < requests_.size() && Clock::now() >= requests_[next].due) {
                if (send(next++)) ++waiting;
                continue;
            }
            epoll_event events[64];
            int n = ::epoll_pwait2(epoll_.get(), events, 64, wait_before(next), nullptr);
            for (int i = 0; i < n; ++i)
                if (take_answer(requests_[events[i].data.u64])) --waiting;
        }
        for (size_t i = 0; i < waiting + (requests_.size() - next); ++i) not_answered();
        return std::move(outcome_);
    }

private:
    // How long to wait for answers: until a little before the next send is
    // due (a wake-up comes that much late), then not at all, spinning to it.
    timespec* wait_before(size_t next) {
        Clock::duration left = std::chrono::milliseconds(100);  // all sent: answers wake it
        if (next < requests_.size()) left = requests_[next].due - kSpin - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        wait_ = {static_cast<time_t>(seconds.count()),
                 static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        return &wait_;
    }

    bool send(size_t i) {
        Request& request = requests_[i];
        auto delay = Clock::now() - request.due;
        outcome_.send_delays.push_back(micros(delay));
        if (delay > kLate) ++outcome_.sent_late;
        request.socket = send_request(path_);
        if (!request.socket) return not_answered(), false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, request.socket.get(), &event);
        return true;
    }

    // Reads what has come; true once the answer is whole (or the connection gone).
    bool take_answer(Request& request) {
        char buffer[16384];
        while (true) {
            ssize_t got = ::recv(request.socket.get(), buffer, sizeof buffer, 0);
            if (got > 0) {
                request.answer.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
            break;  // the end of the answer, or a connection reset
        }
        double took = micros(Clock::now() - request.due);
        if (request.answer.find(kStatusAnswer) != std::string::npos) outcome_.latencies.push_back(took);
        else not_answered();
        request.socket.reset();  // the connection leaves the epoll set as it closes
        return true;
    }

    void not_answered() {
        ++outcome_.not_answered;
        outcome_.latencies.push_back(kNotAnswered);
    }

    std::string path_;
    const Placement& placement_;
    std::vector<Request> requests_;
    base::Fd epoll_;
    timespec wait_{};
    Outcome outcome_;
};

double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

std::string micros_text(double value) { return std::isinf(value) ? "inf" : fmt::format("{:.0f}", value); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fmt::print(stderr, "usage: {} <clients> <requests per second> <seconds>\n", argv[0]), 2;
    int clients = std::atoi(argv[1]);
    double rate = std::atof(argv[2]);
    double seconds = std::atof(argv[3]);
    if (clients < 1 || !(rate > 0) || !(seconds > 0)) return fmt::print(stderr, "{}: numbers above 0\n", argv[0]), 2;

    // Client i sends every clients / rate, starting i / rate after the
    // first: together, one request every 1 / rate, request k being client
    // k mod clients's. The schedule does not depend on answers, so it is
    // the same whether one thread sends for all clients or each for its own.
    std::string path = socket_path();
    Placement placement(server_of(path));
    auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto count = static_cast<size_t>(std::max(1.0, std::floor(rate * seconds)));
    auto start = Clock::now() + std::chrono::milliseconds(100);
    Outcome all;
    {
        KeptAwake awake(placement);
        all = Run(path, placement, start, gap, count).run();
    }
    double median = percentile(all.latencies, 0.5);
    double p99 = percentile(all.latencies, 0.99);
    double send_p99 = percentile(all.send_delays, 0.99);
    fmt::print(
        "open loop: {} requests, median {} us, 99th percentile {} us, {} not answered, {} sent late, sends {} us after "
        "due at the 99th percentile; {}\n",
        all.latencies.size(), micros_text(median), micros_text(p99), all.not_answered, all.sent_late,
        micros_text(send_p99), placement.said());
}
