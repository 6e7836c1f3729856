// The end-to-end harness: every suite runs the real volimod and volimo on the
// real kernel, as root, inside a private mount namespace of its own.
//
// A suite is one program:
//
//     #include "tests/e2e/harness/harness.h"
//
//     class Disks : public ::testing::Test {
//     protected:
//         void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
//     };
//
//     TEST_F(Disks, MadeAndListed) {
//         auto run = e2e::volimo(e2e::vtest1, {"create", "-s", "64M", "-n", "Work"});
//         EXPECT_EQ(run.status, 0) << run.err;
//         auto answer = e2e::ask(e2e::vtest1, protocol::request::Status{});
//         auto* status = std::get_if<protocol::answer::Status>(&answer);
//         ASSERT_NE(status, nullptr);
//         EXPECT_FALSE(e2e::mounts_at("/run/media/vtest1/Work").empty());
//     }
//
//     E2E_MAIN()
//
// Before any test runs, E2E_MAIN skips the suite (exit 77) when not root,
// then gives the process a private mount namespace with fresh tmpfs over
// /run, /var/lib/volimo, /media and /tmp, the folder /run/media (so the media
// root is private), and copies of /etc/passwd and /etc/group that add the test
// users below. Nothing the suite does reaches the host: no mount propagates
// out and no host file is written. The suite's one daemon (e2e::volimod()) is
// stopped when the tests end; disks it made vanish with the namespace.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "protocol/answer.h"
#include "protocol/request.h"

namespace e2e {

// The programs under test, as copied into the private /run before the suite
// starts: the fresh tmpfs over /tmp, /run, /media or /var/lib would hide a
// build folder that lies below one of them.
inline constexpr const char* kVolimodPath = "/run/e2e/bin/volimod";
inline constexpr const char* kVolimoPath = "/run/e2e/bin/volimo";
inline constexpr const char* kSocketPath = "/run/volimo/volimo.sock";
// Where the harness keeps its own files (daemon logs, notify sockets).
inline constexpr const char* kScratch = "/run/e2e";
// The private user database bound over /etc/passwd and /etc/group; a test
// may edit these (never the paths under /etc) and put them back.
inline constexpr const char* kPasswdCopy = "/run/e2e/passwd";
inline constexpr const char* kGroupCopy = "/run/e2e/group";

// ---------------------------------------------------------------- suite

// Sets up the private namespace and runs the tests; see the top of the file.
int run_suite(int argc, char** argv);

#define E2E_MAIN() \
    int main(int argc, char** argv) { return ::e2e::run_suite(argc, argv); }

// ---------------------------------------------------------------- users

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;  // made by the harness, owned by the user, private
};

// Root's HOME is private too, so the command line as root never writes to
// the host's /root.
inline const User root{"root", 0, 0, "/tmp/home/root"};
inline const User vtest1{"vtest1", 61001, 61001, "/tmp/home/vtest1"};
inline const User vtest2{"vtest2", 61002, 61002, "/tmp/home/vtest2"};
inline const User vtest_space{"vtest user", 61003, 61003, "/tmp/home/vtest user"};
// A user ID the user database does not know (its home is /tmp).
inline const User nobody_known{"61999", 61999, 61999, "/tmp"};

// ---------------------------------------------------------------- programs

struct RunOptions {
    // "KEY=VALUE" entries over the defaults (HOME, USER, LOGNAME, PATH); an
    // entry replaces a default of the same key ("HOME=" sets it empty).
    std::vector<std::string> env;
    // Standard input; /dev/null when absent.
    std::optional<std::string> input;
    // Working folder; the user's home when empty.
    std::string cwd;
    // Killed (with its process group) after this long.
    std::chrono::milliseconds limit = std::chrono::seconds(120);
    // Give the program a controlling terminal (a new pseudo-terminal; stdin,
    // stdout and stderr stay pipes). Each step waits until the terminal's
    // output holds `expect`, then types `send`.
    bool tty = false;
    // Standard error on that terminal too (it then has colour); implies tty.
    bool err_on_tty = false;
    // `signal`, when not 0, is sent to the program instead of typing `send`.
    struct Step { std::string expect; std::string send; int signal = 0; };
    std::vector<Step> tty_script;
};

struct Run {
    int status = -1;  // exit status; 128 + signal when killed by one
    bool timed_out = false;
    std::string out;
    std::string err;
    std::string tty;  // what the program wrote to its terminal
};

// Runs `argv` (argv[0] a path) as `user` in a session of its own, with only
// the user's groups, and collects what it printed.
Run run_as(const User& user, const std::vector<std::string>& argv, const RunOptions& options = {});
// The command line, as `user`.
Run volimo(const User& user, const std::vector<std::string>& args, const RunOptions& options = {});

// ---------------------------------------------------------------- daemon

struct DaemonOptions {
    // "KEY=VALUE" entries added to the daemon's environment.
    std::vector<std::string> env;
    // Where the daemon is told to send readiness: a path, or "@name" for
    // an abstract socket. Empty: a fresh path under `scratch`.
    std::string notify;
    // Leave NOTIFY_SOCKET out; start() then waits for the socket file.
    bool no_notify = false;
};

class Daemon {
public:
    using Options = DaemonOptions;

    Daemon();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts volimod and waits (30 s at most) for its "READY=1". False, with
    // a test failure saying why, when it exits or never says it is ready.
    bool start(const Options& options = {});
    // Starts it unless it runs.
    bool ensure();
    // Sends `signal` and collects the exit status (128 + signal when killed
    // by one; -1 when it did not end within 60 s and had to be killed).
    int stop(int signal = SIGTERM);
    bool restart(const Options& options = {});

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // What this run wrote to standard error and standard output so far.
    std::string log() const;
    // Every run's output (the file's path: log_path()).
    std::string whole_log() const;
    const std::string& log_path() const { return log_path_; }
    // The datagrams the last start received on the notify socket.
    const std::vector<std::string>& notices() const { return notices_; }

private:
    pid_t pid_ = -1;
    base::Fd pidfd_;
    std::string log_path_;
    size_t log_start_ = 0;
    std::vector<std::string> notices_;
};

// The suite's daemon, stopped with SIGTERM when the tests end.
Daemon& volimod();

// ---------------------------------------------------------------- socket

// What came back on a connection: the bytes read until the end of stream,
// and the error number of a send or receive that failed (EPIPE or ECONNRESET
// when the daemon closed on us, EAGAIN when the read's time ran out).
struct Reply {
    std::string bytes;
    int error = 0;
};

// A connection to the daemon's socket made by a process of `user`, so the
// daemon's SO_PEERCRED names that user; the test holds the other end.
class Connection {
public:
    // A failed connect leaves it invalid with error() set.
    explicit Connection(const User& user, const std::string& path = kSocketPath);

    bool valid() const { return fd_.valid(); }
    int error() const { return error_; }
    int fd() const { return fd_.get(); }

    // Sends every byte (no SIGPIPE); false with error() set on failure.
    bool send(std::string_view bytes);
    // Ends the request: shuts down the writing direction.
    void shut();
    // Reads until the end of stream, for at most `limit`.
    Reply read(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    base::Fd fd_;
    int error_ = 0;
};

// One raw exchange: connect as `user`, send `request`, shut down writing
// (unless `shut` is false), read the answer.
Reply raw_exchange(const User& user, std::string_view request, bool shut = true,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// One typed exchange. An answer that does not read (or no answer) is a test
// failure and comes back as a refusal "failed" naming what went wrong.
protocol::Answer ask(const User& user, const protocol::Request& request);

// An answer in words for test output: the kind, or the refusal's code.
std::string code_of_answer(const protocol::Answer& answer);
// The refusal's message; empty for any other answer.
std::string message_of_answer(const protocol::Answer& answer);
// The disk of a "disk" answer; a test failure and an empty disk otherwise.
protocol::Disk disk_of(const protocol::Answer& answer);

// The status answer for `user`; a test failure (and an empty status) when the
// answer is anything else.
protocol::Status status_of(const User& user);

// ---------------------------------------------------------------- steps

// A shell line run as the user through /bin/sh, which must succeed (a test
// failure otherwise, with the line and what it wrote to standard error).
void as_user(const User& user, const std::string& line);
// The user's disk of that name in the user's status, if there is one.
std::optional<protocol::Disk> disk_named(const User& user, const std::string& name);
// What each test of a suite leaves: no startup disk of the test users, no
// disk (ejected by root with force) and no volimo tmpfs mounted anywhere.
void remove_every_disk();

// ---------------------------------------------------------------- system

struct MountLine {
    uint64_t id = 0;
    uint64_t parent = 0;
    std::string device;       // "major:minor"
    std::string root;
    std::string mount_point;  // unescaped
    std::string options;
    std::string fs_type;
    std::string source;
    std::string super_options;
    std::string line;  // as the kernel wrote it
};

// This process's mount table (the namespace the daemon shares).
std::vector<MountLine> mounts();
// The mounts at `path`, lowest first (the last one is visible).
std::vector<MountLine> mounts_at(const std::string& path);

// The file's contents; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// The names in a folder but "." and "..", sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string& folder);
// Writes (replacing) a file; false on failure.
bool write_file(const std::string& path, std::string_view content, mode_t mode = 0644);

// Polls `done` every 20 ms until it holds or `limit` passes; for conditions
// that have no event to wait on (a count falling after a connection ended).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace e2e
