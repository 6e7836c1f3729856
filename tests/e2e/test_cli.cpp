// The command line as users run it: the screens of status and list, their
// JSON, version, the failures of the daemon client against a stopped daemon
// and against stand-ins that misbehave, exit codes, and colour and the
// progress line on a real terminal.
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sys.h"
#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

// The daemon-not-running message; 883 drops its first 8 characters, "volimo: ", to put the
// coloured prefix in their place.
const std::string not_running =
    "volimo: the Memvane daemon is not running; start it with \"sudo systemctl enable --now volimo\"\n";
// ANSI escape codes: "volimo:" in red, then a reset and a space, as a terminal gets it before each
// message.
const std::string red_volimo = "\x1b[31mvolimo:\x1b[0m ";
// The line that follows every message for a mistake in the command.
const std::string run_help = "Run \"volimo help\" for the commands.";

// regex_match needs the whole text to match, so each pattern spells out every line down to the
// last newline; the pattern is compiled anew on each call.
bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// ------------------------------------------------------------------ terminal

struct TerminalRun {
    // Stays -1 when no terminal could be opened; otherwise the exit code, or 128 plus the signal
    // that ended the child.
    int status = -1;
    std::string screen;  // standard output and standard error, as the terminal got them
};

// Runs volimo as `user` with a pseudo-terminal as its standard input, output
// and error and controlling terminal. The terminal is raw, so what the
// program wrote arrives byte for byte.
TerminalRun on_terminal(const e2e::User& user, const std::vector<std::string>& args,
                        const std::vector<std::string>& env_extra = {}) {
    // Everything the child needs is built before fork, so after it the child only works with ready
    // arrays; each env_extra entry first removes entries with the same "KEY=" prefix, so
    // "TERM=dumb" replaces TERM=xterm-256color.
    std::vector<std::string> argv{e2e::kVolimoPath};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                 "PATH=/usr/bin:/bin", "TERM=xterm-256color"};
    for (const std::string& entry : env_extra) {
        std::string key = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
        env.push_back(entry);
    }
    // The pointers point into the strings of argv and env, which must stay unchanged until execve.
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    gid_t groups[] = {user.gid};

    TerminalRun run;
    // cfmakeraw turns off echo and newline translation, so a "\n" written by the program reaches
    // the screen as "\n", not "\r\n".
    termios raw{};
    ::cfmakeraw(&raw);
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return run;
    }
    // In the child: a new session, the terminal as its controlling terminal and as descriptors 0
    // to 2, then groups, group and user in that order, since once the user ID is dropped the group
    // can no longer change; 126 means setup failed, 127 that execve did.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        ::setsid();
        if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
        if (slave > 2) ::close(slave);
        if (::setgroups(1, groups) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0 || ::chdir(user.home.c_str()) != 0)
            ::_exit(126);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    ::close(slave);
    // Read until every holder of the terminal's other end is gone (EIO).
    char buffer[4096];
    // The parent closed its end of the slave, so a read fails with EIO once the child's copies are
    // closed; poll waits a second at a time so the 60 s deadline is checked, EINTR retries, and an
    // end or any other error stops the reading.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 1000) <= 0) continue;
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) run.screen.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(master);
    // The terminal is drained before waitpid, so a child writing more than the terminal holds is
    // not left blocked.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9, for example, gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// ------------------------------------------------------------------ stand-ins

// Something at the daemon's socket that is not the daemon: the daemon is
// stopped first, and its socket file removed.
void clear_socket() {
    if (e2e::volimod().running()) e2e::volimod().stop();
    ::unlink(e2e::kSocketPath);
}

// Binds a new socket at the daemon's path without listening on it; the address is zeroed, so
// copying at most sizeof sun_path - 1 bytes keeps the path ended, and mode 0666 lets the test
// users connect.
base::Fd socket_at_daemon_path() {
    clear_socket();
    EXPECT_TRUE(base::sys::make_dirs("/run/volimo", 0755));
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string(e2e::kSocketPath).copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::chmod(e2e::kSocketPath, 0666), 0);
    return fd;
}

// Answers one connection with `reply` after reading the request and waiting
// `delay`; an empty reply closes without a word.
class StandIn {
public:
    // The thread serves exactly one connection: it accepts, takes the request with read_all, waits
    // `delay`, then sends the reply.
    StandIn(std::string reply, std::chrono::milliseconds delay = 0ms) : listener_(socket_at_daemon_path()) {
        ::listen(listener_.get(), 4);
        thread_ = std::thread([this, reply = std::move(reply), delay] {
            base::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (auto bytes = base::sys::read_all(connection.get())) request_ = *bytes;
            std::this_thread::sleep_for(delay);
            // send may take only part of the reply, so it loops over what is left; MSG_NOSIGNAL
            // turns a client that has gone into an error instead of SIGPIPE, and the connection
            // closes when the thread ends.
            std::string_view left = reply;
            while (!left.empty()) {
                ssize_t sent = ::send(connection.get(), left.data(), left.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                left.remove_prefix(static_cast<size_t>(sent));
            }
        });
    }
    // Also runs when a test ends early; the socket file is removed at the end either way.
    ~StandIn() {
        // A command that never came leaves the thread waiting: a connection
        // of our own, closed at once, ends its wait.
        if (thread_.joinable()) {
            // Once request() has joined, the thread is already done, so the wake-up connection is
            // only made when it was never called.
            if (!joined_request_) {
                base::Fd wake(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::string(e2e::kSocketPath).copy(address.sun_path, sizeof address.sun_path - 1);
                ::connect(wake.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            }
            thread_.join();
        }
        ::unlink(e2e::kSocketPath);
    }
    // Joining first means the thread has finished writing request_ before it is read.
    std::string request() {
        joined_request_ = true;
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    base::Fd listener_;
    std::thread thread_;
    std::string request_;
    bool joined_request_ = false;
};

// A well-formed answer, "done", in version 1 of the protocol.
const std::string done_reply = R"({"version":1,"answer":"done"})";

// Cli tests run without the daemon's start; WithDaemon makes sure it runs first.
class Cli : public ::testing::Test {};

class WithDaemon : public Cli {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
};

// ------------------------------------------------------------------ with the daemon

TEST_F(WithDaemon, StatusScreenAsAUser) {
    e2e::Run run = e2e::volimo(e2e::vtest1, {"status"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(matches(run.out,
                        "Memory:     [0-9.]+ [KMGT]B available of [0-9.]+ [KMGT]B\n"
                        "RAM disks:  0, 0 bytes together, 0 bytes of it used\n"
                        "Yours:      0 disks, 0 at startup\n"
                        "Daemon:     1\\.0\\.1\n"))
        << run.out;
}

// "ls" must give the same screen as "list".
TEST_F(WithDaemon, ListScreenWithoutDisks) {
    for (const char* word : {"list", "ls"}) {
        e2e::Run run = e2e::volimo(e2e::vtest_space, {word});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(matches(run.out, "NAME  SIZE  USED  ACCESS  STARTUP  MOUNT POINT\nNo RAM disks \u00b7 [0-9.]+ [KMGT]B of [0-9.]+ [KMGT]B memory available\n"))
            << run.out;
    }
}

// ordered_json keeps keys in the order they were written, so the key list below checks their order
// too; parsing without exceptions gives a value that is not an object when the output is not JSON.
TEST_F(WithDaemon, JsonForms) {
    e2e::Run list = e2e::volimo(e2e::vtest1, {"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "[]\n");

    e2e::Run status = e2e::volimo(e2e::vtest_space, {"status", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("{\n  \"daemonVersion\": \"1.0.1\",\n  \"you\": 61003,\n"
                                       "  \"yourName\": \"vtest user\",\n  \"memory\": {\n    \"total\": "))
        << status.out;
    EXPECT_TRUE(status.out.ends_with("  \"ownFolder\": \"/run/media/vtest user\",\n"
                                     "  \"sharedFolder\": \"/run/media/RAM disks\",\n  \"saveMinutes\": 10\n}\n"))
        << status.out;
    auto json = nlohmann::ordered_json::parse(status.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << status.out;
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"daemonVersion", "you", "yourName", "memory", "disks", "startup",
                                              "ownFolder", "sharedFolder", "saveMinutes"}));
    EXPECT_GT(json["memory"]["total"].get<uint64_t>(), 0u);
}

TEST_F(WithDaemon, VersionNamesBoth) {
    e2e::Run run = e2e::volimo(e2e::vtest2, {"version"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "volimo 1.0.1\ndaemon 1.0.1\n");
    EXPECT_EQ(e2e::volimo(e2e::vtest2, {"--version"}).out, "volimo 1.0.1\ndaemon 1.0.1\n");
}

// A command that has reported its own failure ends with exit code 1 and no
// further line.
TEST_F(WithDaemon, FailureAlreadyReportedAddsNothing) {
    e2e::Run run = e2e::volimo(e2e::vtest1, {"eject", "NoSuch"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "volimo: NoSuch: there is no RAM disk \"NoSuch\"\n");
}

// Disks of two users: the OWNER column appears for the one who sees another's.
TEST_F(WithDaemon, ListShowsOwnersOfOtherUsersDisks) {
    // 64ull << 20 is 67108864 bytes, 64 MiB; with the 32 MiB disk they make the 96 MB of the
    // summary line.
    protocol::DiskSpec shared{.name = "Shared", .size = 64ull << 20, .access = protocol::Access::all};
    protocol::DiskSpec own{.name = "Work", .size = 32ull << 20};
    auto made = e2e::ask(e2e::vtest2, protocol::request::Create{.spec = shared});
    // A daemon that answers "not served yet" to Create cannot run this test, so it is skipped
    // rather than failed.
    if (auto* refused = std::get_if<protocol::answer::Refused>(&made)) {
        auto* failed = std::get_if<protocol::problem::Failed>(&refused->problem);
        if (failed && failed->reason == "this request is not served yet")
            GTEST_SKIP() << "the daemon does not make disks yet";
    }
    ASSERT_TRUE(std::holds_alternative<protocol::answer::Disk>(made));
    ASSERT_TRUE(std::holds_alternative<protocol::answer::Disk>(e2e::ask(e2e::vtest1, protocol::request::Create{.spec = own})));

    e2e::Run mine = e2e::volimo(e2e::vtest2, {"list"});
    EXPECT_EQ(mine.status, 0) << mine.err;
    // Either order of the two rows is taken, since the test does not fix which comes first; " +"
    // lets the ACCESS column shift with how wide USED comes out.
    EXPECT_TRUE(matches(mine.out,
                        "NAME    SIZE   USED +ACCESS  STARTUP  OWNER   MOUNT POINT\n"
                        "Work    32 MB  .* %  +me      no       vtest1  /run/media/vtest1/Work\n"
                        "Shared  64 MB  .* %  +all     no       vtest2  /run/media/RAM disks/Shared\n"
                        "2 RAM disks \u00b7 .* of 96 MB used \u00b7 .* memory available\n") ||
                matches(mine.out,
                        "NAME    SIZE   USED +ACCESS  STARTUP  OWNER   MOUNT POINT\n"
                        "Shared  64 MB  .* %  +all     no       vtest2  /run/media/RAM disks/Shared\n"
                        "Work    32 MB  .* %  +me      no       vtest1  /run/media/vtest1/Work\n"
                        "2 RAM disks \u00b7 .* of 96 MB used \u00b7 .* memory available\n"))
        << mine.out;
    e2e::Run status = e2e::volimo(e2e::vtest1, {"status"});
    EXPECT_NE(status.out.find("RAM disks:  2, 96 MB together, "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Yours:      1 disk, 0 at startup\n"), std::string::npos) << status.out;
    e2e::Run json = e2e::volimo(e2e::vtest1, {"list", "--json"});
    auto disks = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(disks.is_array()) << json.out;
    EXPECT_EQ(disks.size(), 2u);

    // WithDaemon has no TearDown, so the test ejects its own disks.
    e2e::ask(e2e::vtest1, protocol::request::Eject{.disk = {std::string("Work")}});
    e2e::ask(e2e::vtest2, protocol::request::Eject{.disk = {std::string("Shared")}});
}

// Exact figures for scripts: the same screens, every size in bytes, so that
// awk sums them and sort -n orders them.
TEST_F(WithDaemon, ListAndStatusGiveExactBytes) {
    // 1 MiB written on a 32 MiB disk is 1048576 of 33554432 bytes, 3.125 %, shown as "3 %".
    protocol::DiskSpec spec{.name = "Work", .size = 32ull << 20};
    auto made = e2e::ask(e2e::vtest1, protocol::request::Create{.spec = spec});
    ASSERT_TRUE(std::holds_alternative<protocol::answer::Disk>(made));
    e2e::as_user(e2e::vtest1, "head -c 1048576 /dev/zero > /run/media/vtest1/Work/file");

    e2e::Run list = e2e::volimo(e2e::vtest1, {"list", "--bytes"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(matches(list.out,
                        "NAME  SIZE      USED         ACCESS  STARTUP  MOUNT POINT\n"
                        "Work  33554432  1048576 3 %  me      no       /run/media/vtest1/Work\n"
                        "1 RAM disk \u00b7 1048576 of 33554432 used \u00b7 [0-9]+ of [0-9]+ memory available\n"))
        << list.out;
    e2e::Run status = e2e::volimo(e2e::vtest1, {"status", "--bytes"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(matches(status.out,
                        "Memory:     [0-9]+ available of [0-9]+\n"
                        "RAM disks:  1, 33554432 together, 1048576 of it used\n"
                        "Yours:      1 disk, 0 at startup\n"
                        "Daemon:     1.0.1\n"))
        << status.out;
    // awk adds the second column of rows after the header where it is all digits; the summary's
    // second word is "RAM" and is skipped, so the sum is the one disk's 33554432. Doubled braces
    // are fmt's way to write single ones.
    e2e::Run summed = e2e::run_as(
        e2e::vtest1, {"/bin/sh", "-c", fmt::format("{} list --bytes | awk 'NR > 1 && $2 ~ /^[0-9]+$/ {{ s += $2 }} "
                                                   "END {{ print s }}'",
                                                   e2e::kVolimoPath)});
    EXPECT_EQ(summed.out, "33554432\n") << summed.err;
    // Without the flag the screens stay as they were.
    EXPECT_NE(e2e::volimo(e2e::vtest1, {"list"}).out.find("Work  32 MB  1 MB 3 %"), std::string::npos);

    e2e::ask(e2e::vtest1, protocol::request::Eject{.disk = {std::string("Work")}});
}

// ------------------------------------------------------------------ client failures

TEST_F(Cli, NotRunningWithoutSocketFile) {
    // With no socket file every daemon command fails the same way, while version still works and
    // names only this program.
    clear_socket();
    for (const char* word : {"status", "list"}) {
        e2e::Run run = e2e::volimo(e2e::vtest1, {word});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, not_running);
    }
    e2e::Run version = e2e::volimo(e2e::vtest1, {"version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "volimo 1.0.1\n");
    EXPECT_EQ(version.err, "");
}

TEST_F(Cli, NotRunningWhenNobodyListens) {
    // A bound socket closed at once leaves its file behind with nobody listening, which the client
    // must also report as a stopped daemon.
    base::Fd dead = socket_at_daemon_path();
    dead.reset();
    ASSERT_EQ(::access(e2e::kSocketPath, F_OK), 0);
    e2e::Run run = e2e::volimo(e2e::vtest1, {"status"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, not_running);
    EXPECT_EQ(e2e::volimo(e2e::vtest1, {"version"}).out, "volimo 1.0.1\n");
    ::unlink(e2e::kSocketPath);
}

TEST_F(Cli, ListenerThatEndsWithoutAWord) {
    StandIn silent("");
    e2e::Run run = e2e::volimo(e2e::vtest1, {"list"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "volimo: the daemon did not answer: it ended without a word\n");
    EXPECT_EQ(silent.request(), R"({"version":1,"request":"status"})");
}

TEST_F(Cli, AnswersThatAreNotUnderstood) {
    // Not JSON, an answer without a version, and an answer of the wrong kind all end with the same
    // message.
    for (std::string reply : {std::string("<html>not JSON</html>"), std::string(R"({"answer":"done"})"),
                              done_reply /* a status request cannot be answered "done" */}) {
        StandIn garbage(reply);
        e2e::Run run = e2e::volimo(e2e::vtest1, {"status"});
        EXPECT_EQ(run.status, 1) << reply;
        EXPECT_EQ(run.err, "volimo: the daemon's answer is not understood: install Memvane again\n") << reply;
    }
}

// A version refusal names both versions in its message.
TEST_F(Cli, RefusalsShowTheProblemsMessage) {
    StandIn refusing(R"({"version":1,"answer":"refused","problem":"version","daemon":2})");
    e2e::Run run = e2e::volimo(e2e::vtest1, {"status"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "volimo: the daemon speaks version 2 of the protocol, this program 1: install both again\n");
}

// ------------------------------------------------------------------ exit codes

TEST_F(Cli, ExitCodesAndTheTwoUsageLines) {
    // Each form of help prints the usage to standard output with exit code 0.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"help", "anything"}}) {
        e2e::Run run = e2e::volimo(e2e::vtest1, args);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.starts_with("Quorvane Memvane: disks that live in memory.\n\nUsage:\n")) << run.out;
        EXPECT_TRUE(run.out.ends_with("\nExit codes: 0 success, 1 failure, 64 a mistake in the command.\n"));
        EXPECT_EQ(run.err, "");
    }
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each mistake in the command gives exit code 64, its message and the help line, and nothing
    // on standard output.
    const Case cases[] = {
        {{"frob"}, "there is no command \"frob\""},
        {{"list", "--json", "--", "x"}, "\"--\" is not understood here"},
        {{"eject", "--all", "--", "Build"}, "eject takes disks or --all, not both"},
        {{"create", "-s", "2Q"}, "\"2Q\": unknown unit \"Q\"; use K, M, G or T"},
        {{"create", "--size=2G", "--json=1"}, "--json takes no value"},
        {{"history", "--hours", "25"}, "--hours is 1 to 24"},
    };
    for (const Case& c : cases) {
        e2e::Run run = e2e::volimo(e2e::vtest1, c.args);
        EXPECT_EQ(run.status, 64) << c.message;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "volimo: " + c.message + "\n" + run_help + "\n");
    }
    // Not yet a command of its own: parsed in full, then a plain failure.
    e2e::Run pending = e2e::volimo(e2e::vtest1, {"completion", "bash"});
    if (pending.err.ends_with("is not available yet\n")) {
        EXPECT_EQ(pending.status, 1);
        EXPECT_EQ(pending.err, "volimo: completion is not available yet\n");
    }
}

// ------------------------------------------------------------------ colour

TEST_F(Cli, ColourOnATerminalOnly) {
    // On a terminal the prefix is red and the help line dim, "\x1b[2m" ... "\x1b[0m".
    TerminalRun coloured = on_terminal(e2e::vtest1, {"frob"});
    EXPECT_EQ(coloured.status, 64);
    EXPECT_EQ(coloured.screen, red_volimo + "there is no command \"frob\"\n\x1b[2m" + run_help + "\x1b[0m\n");

    // NO_COLOR with a value, or TERM=dumb, gives the plain lines even on a terminal.
    for (std::vector<std::string> env : {std::vector<std::string>{"NO_COLOR=1"}, {"TERM=dumb"}}) {
        TerminalRun plain = on_terminal(e2e::vtest1, {"frob"}, env);
        EXPECT_EQ(plain.status, 64);
        EXPECT_EQ(plain.screen, "volimo: there is no command \"frob\"\n" + run_help + "\n") << env[0];
    }
    // An empty NO_COLOR does not count.
    EXPECT_EQ(on_terminal(e2e::vtest1, {"frob"}, {"NO_COLOR="}).screen, coloured.screen);

    // A failure on a terminal gets the red prefix too, and help prints no escape codes at all.
    clear_socket();
    TerminalRun failed = on_terminal(e2e::vtest1, {"status"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.screen, red_volimo + not_running.substr(8));
    TerminalRun help = on_terminal(e2e::vtest1, {"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.screen.find('\x1b'), std::string::npos);
}

// The progress line and the check mark come with the commands that change
// disks; eject stands for them, against a stand-in that answers slowly.
TEST_F(Cli, ProgressLineAndCheckMark) {
    {
        // A second's delay lets the progress line show at least its first two frames before the
        // answer; the request shows eject sends force false.
        StandIn slow(done_reply, 1000ms);
        TerminalRun run = on_terminal(e2e::vtest1, {"eject", "A"});
        if (run.screen.find("is not available yet") != std::string::npos) GTEST_SKIP() << "eject is not there yet";
        EXPECT_EQ(run.status, 0) << run.screen;
        EXPECT_TRUE(run.screen.starts_with("\r\x1b[2K\x1b[36m\u280b\x1b[0m Ejecting A\u2026\r\x1b[2K\x1b[36m\u2819\x1b[0m"))
            << run.screen;
        // The line is cleared before the result is printed.
        EXPECT_NE(run.screen.find("\u2026\r\x1b[2K\x1b[32m\u2714\x1b[0m Ejected A\n"), std::string::npos) << run.screen;
        EXPECT_EQ(slow.request(), R"({"version":1,"request":"eject","disk":"A","force":false})");
    }
    {
        // Not on a terminal: only the check mark line on standard output, and no escape codes on
        // standard error.
        StandIn slow(done_reply, 400ms);
        e2e::Run redirected = e2e::volimo(e2e::vtest1, {"eject", "A"});
        EXPECT_EQ(redirected.status, 0) << redirected.err;
        EXPECT_EQ(redirected.out, "\u2714 Ejected A\n");
        EXPECT_EQ(redirected.err.find('\x1b'), std::string::npos) << redirected.err;
    }
    {
        // NO_COLOR on a terminal leaves out every escape code but keeps the check mark.
        StandIn slow(done_reply, 400ms);
        TerminalRun no_color = on_terminal(e2e::vtest1, {"eject", "A"}, {"NO_COLOR=1"});
        EXPECT_EQ(no_color.screen.find('\x1b'), std::string::npos) << no_color.screen;
        EXPECT_NE(no_color.screen.find("\u2714 Ejected A\n"), std::string::npos) << no_color.screen;
    }
}

}  // namespace

E2E_MAIN()
