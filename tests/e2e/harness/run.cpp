// Running a program as a test user and collecting what it printed.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/e2e/harness/process.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the child's environment: four defaults, then each extra entry replaces any default with
// the same key. The key is the text up to and including '=', so "HOME=/x" removes "HOME=..." but
// leaves a variable such as "HOMEDIR=...". Entries with no matching default are appended in the
// order given.
std::vector<std::string> environment(const User& user, const std::vector<std::string>& extra) {
    std::vector<std::string> env{
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    };
    for (const std::string& entry : extra) {
        std::string key = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
        env.push_back(entry);
    }
    return env;
}

struct Pipe {
    base::Fd read, write;
};

// Both ends are close-on-exec; the child keeps its ends only through dup2, which clears that flag
// on descriptors 0 to 2. A failure yields two invalid descriptors, which run_as checks.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    return {base::Fd(fds[0]), base::Fd(fds[1])};
}

// The pseudo-terminal: the test keeps the master and a slave descriptor (so
// the master never reads as ended while the program lives); the child opens
// the slave by name to make it its controlling terminal.
struct Terminal {
    base::Fd master, slave;
    std::string name;
};

// Any failed step returns an empty Terminal, whose invalid master is what run_as tests for.
Terminal make_terminal() {
    Terminal t;
    t.master = base::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!t.master || ::grantpt(t.master.get()) != 0 || ::unlockpt(t.master.get()) != 0) return {};
    char name[128];
    if (::ptsname_r(t.master.get(), name, sizeof name) != 0) return {};
    t.name = name;
    t.slave = base::Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!t.slave) return {};
    return t;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends what `fd` has; false once it is at its end (or failed).
bool drain(base::Fd& fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so EAGAIN means nothing more is there yet, and the
        // descriptor stays open.
        if (n < 0 && errno == EAGAIN) return true;
        fd.reset();  // end, or EIO from a terminal nobody holds
        return false;
    }
}

// Folds a wait status into one number: a death by SIGKILL gives 128 + 9 = 137, and a status that
// is neither an exit nor a signal gives -1.
int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// getgrouplist fails when the user has more than `count` groups and then sets `count` to the
// number needed, so one retry with a vector of that size suffices. A second failure, or no groups
// at all, leaves just the user's own group.
std::vector<gid_t> groups_of(const User& user) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    if (groups.empty()) groups.push_back(user.gid);
    return groups;
}

void become(const User& user, const std::vector<gid_t>& groups, pid_t parent) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The order matters: setgroups and setresgid need root, so they come before setresuid gives it
    // up.
    if (::setgroups(groups.size(), groups.data()) != 0 ||
        ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
        ::_exit(126);
    // Set after the switch: changing credentials clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before the death signal was armed, the child has been reparented
    // and would outlive it, so it quits.
    if (::getppid() != parent) ::_exit(126);
}

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

Run run_as(const User& user, const std::vector<std::string>& argv, const RunOptions& options) {
    Run run;
    std::vector<std::string> env = environment(user, options.env);
    std::vector<char*> c_argv, c_env;
    // The argument and environment arrays are built before the fork, so the child only makes
    // system calls.
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
    c_env.push_back(nullptr);
    std::vector<gid_t> groups = groups_of(user);
    std::string cwd = options.cwd.empty() ? user.home : options.cwd;

    Pipe out = make_pipe(), err = make_pipe(), in = make_pipe();
    bool with_tty = options.tty || options.err_on_tty;
    Terminal tty;
    if (with_tty) tty = make_terminal();
    if (!out.read || !err.read || !in.read || (with_tty && !tty.master)) {
        ADD_FAILURE() << "run_as: pipes cannot be made: " << std::strerror(errno);
        return run;
    }
    base::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "run_as: fork: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        ::setsid();
        int slave = -1;
        if (with_tty) {
            slave = ::open(tty.name.c_str(), O_RDWR);
            if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
        }
        ::dup2(options.input ? in.read.get() : null.get(), 0);
        ::dup2(out.write.get(), 1);
        ::dup2(options.err_on_tty ? slave : err.write.get(), 2);
        if (slave >= 0) ::close(slave);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        become(user, groups, parent);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    // Closing the parent's copies of the child's ends lets each pipe read as ended once the child,
    // and everything it left behind, have closed theirs. Without input the child's stdin is
    // /dev/null, so the write end is closed too.
    base::Fd pidfd(pidfd_of(pid));
    out.write.reset();
    err.write.reset();
    in.read.reset();
    if (!options.input) in.write.reset();
    for (int fd : {out.read.get(), err.read.get(), in.write.get(), tty.master.get()})
        if (fd >= 0) set_nonblocking(fd);

    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
    size_t step = 0, seen = 0;
    auto deadline = Clock::now() + options.limit;
    std::optional<Clock::time_point> ended;  // when the program exited
    bool exited = false;
    // Runs until the program has exited and every output has ended, or until the deadline or the
    // grace time after the exit passes.
    while (out.read || err.read || tty.master || !exited) {
        auto now = Clock::now();
        // Output still open after the exit belongs to a program it left
        // behind; a few seconds of it are enough.
        if (now >= deadline || (ended && now >= *ended + std::chrono::seconds(3))) break;
        std::vector<pollfd> fds;
        auto watch = [&](const base::Fd& fd, short events) {
            if (fd) fds.push_back({fd.get(), events, 0});
        };
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        watch(tty.master, POLLIN);
        if (in.write) watch(in.write, POLLOUT);
        if (!exited) watch(pidfd, POLLIN);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            (ended ? std::min(deadline, *ended + std::chrono::seconds(3)) : deadline) - now);
        // duration_cast truncates, so 0.6 ms left becomes 0; adding 1 keeps poll from returning at
        // once in a busy loop just before the deadline.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
            break;
        if (out.read) drain(out.read, run.out);
        if (err.read) drain(err.read, run.err);
        if (tty.master) {
            // The master reports EIO only when no slave is open, and the test
            // holds one; so this never ends the terminal early.
            drain(tty.master, run.tty);
            while (step < options.tty_script.size()) {
                const auto& s = options.tty_script[step];
                // The search starts after the previous match, so a prompt printed twice answers
                // two steps in turn. With "Password: " twice in the output, the first match sets
                // seen to 10, and the second is found from there. Several steps can run in one
                // pass.
                size_t at = run.tty.find(s.expect, seen);
                if (at == std::string::npos) break;
                seen = at + s.expect.size();
                if (s.signal != 0) ::kill(pid, s.signal);
                else ::write(tty.master.get(), s.send.data(), s.send.size());
                ++step;
            }
        }
        if (in.write) {
            ssize_t n = ::write(in.write.get(), input.data(), input.size());
            if (n > 0) input.remove_prefix(static_cast<size_t>(n));
            // Closing the write end, after the last byte or a hard error, gives the program end of
            // file on its input. An empty input closes it on the first pass.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in.write.reset();
        }
        if (!exited) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                ended = Clock::now();
                run.status = status_code(status);
                // Nobody else writes to its terminal: what is there is all.
                if (tty.master) drain(tty.master, run.tty);
                // The master must be closed here: the test's own slave descriptor keeps it from
                // ever reading as ended, so otherwise the loop would wait out the whole grace
                // time.
                tty.master.reset();
            }
        }
    }
    // The program is still running when the loop gave up. Its whole group is killed, and the
    // process itself too, and then it is reaped.
    if (!exited) {
        run.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = -1;
        run.err += fmt::format("\n[e2e: {} ran longer than {} ms and was killed]\n", argv[0],
                               options.limit.count());
    }
    return run;
}

Run volimo(const User& user, const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{kVolimoPath};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_as(user, argv, options);
}

}  // namespace e2e
