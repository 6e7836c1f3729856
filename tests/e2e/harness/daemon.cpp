// Starting volimod the way systemd does (readiness through NOTIFY_SOCKET, in
// the sandbox its unit asks for) and stopping it with a signal.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/unit_sandbox.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
// kReadyLimit bounds how long start waits for READY=1 or a status reply; kStopLimit bounds how
// long stop waits before SIGKILL.
constexpr auto kReadyLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(60);

// Shared by log and notify socket names, so no two names made in one process collide.
int next_number() {
    static int number = 0;
    return ++number;
}

// The notify socket as systemd makes it: a datagram socket at a path, or at
// an abstract name when it begins with "@".
base::Fd bind_notify(const std::string& name) {
    base::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must fit with room for a terminating zero; otherwise an empty Fd is returned.
    if (name.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, name.data(), name.size());
    // A path's length counts its terminating zero. For a name beginning with "@", that byte
    // becomes a leading zero and the length has no terminator. Any file already at a path is
    // unlinked first so bind can take it.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    if (name.starts_with('@')) {
        address.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else {
        ::unlink(name.c_str());
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
    return fd;
}

// Splits the datagram at newlines and matches a line that is exactly "READY=1". Example:
// "STATUS=up\nREADY=1" matches on its second line, while "READY=10" does not match.
bool says_ready(const std::string& datagram) {
    size_t start = 0;
    while (start <= datagram.size()) {
        size_t end = datagram.find('\n', start);
        if (end == std::string::npos) end = datagram.size();
        if (datagram.compare(start, end - start, "READY=1") == 0) return true;
        start = end + 1;
    }
    return false;
}

// The exit code for a normal exit, 128 plus the signal number for a killed process, and -1
// otherwise.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A pidfd polls readable once its process has ended; the zero timeout makes this a check that
// never blocks.
bool ended(const base::Fd& pidfd) {
    pollfd fd{pidfd.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

// Gives 0 when the log does not exist yet, so a first run's output is shown from its start.
size_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace

Daemon::Daemon() : log_path_(fmt::format("{}/volimod-{}.log", kScratch, next_number())) {}

Daemon::~Daemon() {
    if (running()) stop(SIGTERM);
}

// Forks volimod with a fixed PATH, NOTIFY_SOCKET unless no_notify, and the caller's extra
// environment. Its stdin comes from /dev/null and both its outputs are appended to this daemon's
// log.
bool Daemon::start(const Options& options) {
    if (running()) {
        ADD_FAILURE() << "volimod is already running";
        return false;
    }
    notices_.clear();
    const auto& sandbox = daemon_unit_sandbox();
    if (!sandbox) {
        ADD_FAILURE() << "volimod cannot be started as its unit starts it: " << sandbox.error();
        return false;
    }
    base::Fd notify;
    std::string notify_name;
    if (!options.no_notify) {
        notify_name = options.notify.empty()
                          ? fmt::format("{}/notify-{}.sock", kScratch, next_number())
                          : options.notify;
        notify = bind_notify(notify_name);
        if (!notify) {
            ADD_FAILURE() << "the notify socket " << notify_name
                          << " cannot be made: " << std::strerror(errno);
            return false;
        }
    }
    std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!options.no_notify) env.push_back("NOTIFY_SOCKET=" + notify_name);
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<char*> c_env;
    for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
    c_env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(kVolimodPath), nullptr};

    base::Fd log_file(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    base::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!log_file || !null) {
        ADD_FAILURE() << "the daemon's log cannot be opened: " << std::strerror(errno);
        return false;
    }
    // Measured before fork, so log() shows only this run's output from a log file shared with
    // earlier runs.
    log_start_ = file_size(log_path_);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        ::dup2(null.get(), 0);
        ::dup2(log_file.get(), 1);
        ::dup2(log_file.get(), 2);
        become(root, {0}, parent);
        enter_sandbox(*sandbox);
        ::execve(kVolimodPath, argv, c_env.data());
        ::_exit(127);
    }
    pid_ = pid;
    pidfd_ = base::Fd(pidfd_of(pid));

    if (options.no_notify) {
        // Served once a status request is answered (the connection waits in
        // the backlog until the accept loop runs).
        // The socket may not be there yet: connecting is retried.
        auto served = [&] {
            Reply reply = raw_exchange(root, R"({"version":1,"request":"status"})", true, kReadyLimit);
            return !reply.bytes.empty() || ended(pidfd_);
        };
        // Fails if the wait times out, or if the answer came only because volimod had ended.
        if (wait_until(served, kReadyLimit) && !ended(pidfd_)) return true;
        ADD_FAILURE() << "volimod never answered without NOTIFY_SOCKET; its log:\n" << log();
        stop(SIGKILL);
        return false;
    }
    // Polls the notify socket and the pidfd together, so a volimod that exits early is reported at
    // once rather than after the limit.
    auto deadline = Clock::now() + kReadyLimit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd fds[] = {{notify.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
        // duration_cast truncates, so the extra millisecond keeps poll from waking just short of
        // the deadline.
        if (::poll(fds, 2, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char buffer[4096];
            // poll reported a datagram, so MSG_DONTWAIT never blocks. Every datagram is kept in
            // notices_, including those without READY=1.
            ssize_t n = ::recv(notify.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n >= 0) {
                notices_.emplace_back(buffer, static_cast<size_t>(n));
                if (says_ready(notices_.back())) return true;
            }
        }
        // The ended process is reaped, then pid_ and pidfd_ are cleared before the failure is
        // reported.
        if (fds[1].revents & POLLIN) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            pidfd_.reset();
            ADD_FAILURE() << "volimod ended with status " << status_code(status)
                          << " before it was ready; its log:\n" << log();
            return false;
        }
    }
    ADD_FAILURE() << "volimod did not say READY=1 within 30 s; its log:\n" << log();
    stop(SIGKILL);
    return false;
}

bool Daemon::ensure() { return running() || start(); }

// Sends signal and waits up to 60 s on the pidfd, then reaps. Past the limit it sends SIGKILL and
// returns -1; otherwise it returns status_code of the exit.
int Daemon::stop(int signal) {
    if (!running()) {
        ADD_FAILURE() << "volimod is not running";
        return -1;
    }
    ::kill(pid_, signal);
    pollfd fd{pidfd_.get(), POLLIN, 0};
    int ms = static_cast<int>(std::chrono::milliseconds(kStopLimit).count());
    int result = 0;
    while ((result = ::poll(&fd, 1, ms)) < 0 && errno == EINTR) {}
    int status = 0;
    int code;
    if (result == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "volimod did not end within 60 s of signal " << signal;
        code = -1;
    } else {
        ::waitpid(pid_, &status, 0);
        code = status_code(status);
    }
    pid_ = -1;
    pidfd_.reset();
    return code;
}

bool Daemon::restart(const Options& options) {
    // A stop that does not return 0 is recorded as a failure, but start still runs.
    if (running() && stop(SIGTERM) != 0) ADD_FAILURE() << "volimod did not stop cleanly";
    return start(options);
}

std::string Daemon::log() const {
    std::string all = whole_log();
    // If the file is now shorter than log_start_, the whole file is returned.
    return log_start_ <= all.size() ? all.substr(log_start_) : all;
}

std::string Daemon::whole_log() const { return read_file(log_path_).value_or(""); }

// One daemon, made on first use and shared by every caller in the process.
Daemon& volimod() {
    static Daemon the_daemon;
    return the_daemon;
}

}  // namespace e2e
