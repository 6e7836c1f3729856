// The daemon's spine: start-up, readiness, the socket, the framing of one
// exchange, the checks of the envelope, and the connection limits.
#include <algorithm>
#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/unit_sandbox.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string status_request = R"({"version":1,"request":"status"})";
const std::string version_refusal = R"({"version":1,"answer":"refused","problem":"version","daemon":1})";
const std::string bad_request = R"({"version":1,"answer":"refused","problem":"bad-request"})";
const std::string root_message =
    "volimod runs as root, started by systemd: sudo systemctl enable --now volimo\n";

bool is_status(const std::string& bytes) {
    return bytes.starts_with(R"({"version":1,"answer":"status",)");
}

class Spine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
};

// ------------------------------------------------------------------ status

TEST_F(Spine, StatusNamesEachCaller) {
    struct Case {
        const e2e::User& user;
        std::string name;
    };
    const Case cases[] = {
        {e2e::root, "root"},
        {e2e::vtest1, "vtest1"},
        {e2e::vtest_space, "vtest user"},
        {e2e::nobody_known, "61999"},  // no entry in the user database
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        protocol::Status status = e2e::status_of(c.user);
        EXPECT_EQ(status.daemon_version, "1.0.1");
        EXPECT_EQ(status.you, c.user.uid);
        EXPECT_EQ(status.your_name, c.name);
        EXPECT_GT(status.memory.total, 0u);
        EXPECT_GT(status.memory.available, 0u);
        EXPECT_LE(status.memory.available, status.memory.total);
        EXPECT_GT(status.memory.kernel, 0u);
        EXPECT_EQ(status.own_folder, "/run/media/" + c.name);
        EXPECT_EQ(status.shared_folder, "/run/media/RAM disks");
        EXPECT_EQ(status.save_minutes, 10u);
        EXPECT_TRUE(status.startup.empty());
    }
}

TEST_F(Spine, StatusIsWrittenCompactInDeclaredOrder) {
    e2e::Reply reply = e2e::raw_exchange(e2e::vtest1, status_request);
    EXPECT_TRUE(reply.bytes.starts_with(
        R"({"version":1,"answer":"status","daemonVersion":"1.0.1","you":61001,"yourName":"vtest1","memory":{"total":)"))
        << reply.bytes;
    EXPECT_NE(reply.bytes.find(R"(,"ownFolder":"/run/media/vtest1","sharedFolder":"/run/media/RAM disks","saveMinutes":10})"),
              std::string::npos)
        << reply.bytes;
    EXPECT_EQ(reply.bytes.find('\n'), std::string::npos) << reply.bytes;
    EXPECT_EQ(reply.bytes.find("\": "), std::string::npos) << reply.bytes;
    EXPECT_EQ(reply.bytes.find(", \""), std::string::npos) << reply.bytes;
}

// The name a user had when first asked about is kept for a while, so a name
// changed in the user database shows only after the daemon looks again.
TEST_F(Spine, TheCallersNameIsRemembered) {
    auto passwd = e2e::read_file(e2e::kPasswdCopy);
    ASSERT_TRUE(passwd);
    std::string renamed = *passwd;
    size_t at = renamed.find("\nvtest2:x:61002:");
    ASSERT_NE(at, std::string::npos);
    renamed.replace(at, 8, "\nvtest2-new:");

    EXPECT_EQ(e2e::status_of(e2e::vtest2).your_name, "vtest2");
    ASSERT_TRUE(e2e::write_file(e2e::kPasswdCopy, renamed));
    EXPECT_EQ(e2e::status_of(e2e::vtest2).your_name, "vtest2");
    EXPECT_EQ(e2e::status_of(e2e::vtest2).own_folder, "/run/media/vtest2");
    ASSERT_TRUE(e2e::volimod().restart());
    EXPECT_EQ(e2e::status_of(e2e::vtest2).your_name, "vtest2-new");
    ASSERT_TRUE(e2e::write_file(e2e::kPasswdCopy, *passwd));
    ASSERT_TRUE(e2e::volimod().restart());
    EXPECT_EQ(e2e::status_of(e2e::vtest2).your_name, "vtest2");
}

// ------------------------------------------------------------------ envelope

TEST_F(Spine, OtherVersionsAreRefusedWithTheDaemonsVersion) {
    const std::string requests[] = {
        R"({"version":2,"request":"status"})",
        R"({"version":1.0,"request":"status"})",
        R"({"version":1e0,"request":"status"})",
        R"({"version":"1","request":"status"})",
        R"({"version":-1,"request":"status"})",
        R"({"version":4294967297,"request":"status"})",  // 1 modulo 2^32
        R"({"version":null,"request":"status"})",
        R"({"request":"status"})",
        R"({"version":2,"request":"dance"})",  // the version is checked first
        R"({"version":0})",
        R"([{"version":1,"request":"status"}])",
        R"([])",
        R"("status")",
        R"(1)",
        R"(null)",
    };
    for (const std::string& request : requests) {
        e2e::Reply reply = e2e::raw_exchange(e2e::vtest1, request);
        EXPECT_EQ(reply.bytes, version_refusal) << request;
    }
}

TEST_F(Spine, MalformedRequestsAreBadRequests) {
    const std::string requests[] = {
        "",
        "   \n\t ",
        status_request + "x",
        status_request + status_request,
        R"({"version":2}x)",  // the bytes are read before the version
        R"({"version":1,"request":"status")",
        R"({"version":1})",
        R"({"version":1,"request":"dance"})",
        R"({"version":1,"request":7})",
        R"({"version":1,"request":"eject"})",
        R"({"version":1,"request":"resize","disk":"work"})",
        R"({"version":1,"request":"history"})",
        R"({"version":1,"request":"startup-remove-if-idle","disk":"work"})",
        R"({"version":1,"request":"eject","disk":"work","disk":"play"})",
        R"({"version":1,"request":"status","request":"status"})",
        R"({"version":1,"request":"eject","disk":-1})",
        R"({"version":1,"request":"eject","disk":2.5})",
        R"({"version":1,"request":"eject","disk":null})",
        R"({"version":1,"request":"eject","disk":"work","force":"yes"})",
        R"({"version":1,"request":"create","spec":{"name":"work","size":67108864,"access":"everyone"}})",
        R"({"version":1,"request":"create","spec":{"name":"work"}})",
        R"({"version":1,"request":"resize","disk":"work","size":-5})",
        R"({"version":1,"request":"save-interval","minutes":4294967296})",
    };
    for (const std::string& request : requests) {
        e2e::Reply reply = e2e::raw_exchange(e2e::vtest1, request);
        EXPECT_EQ(reply.bytes, bad_request) << request;
    }
}

TEST_F(Spine, UnknownKeysAndWhitespaceAreAccepted) {
    const std::string requests[] = {
        R"({"version":1,"request":"status","colour":"blue","more":{"a":[1,2,{"b":null}]}})",
        R"({"zzz":true,"request":"status","version":1})",
        " \n{ \"version\" : 1 ,\t\"request\" :\r\n\"status\" }\n\n ",
    };
    for (const std::string& request : requests) {
        e2e::Reply reply = e2e::raw_exchange(e2e::vtest2, request);
        EXPECT_TRUE(is_status(reply.bytes)) << request << " -> " << reply.bytes;
    }
}

TEST_F(Spine, RequestsUpTo65536BytesAreRead) {
    auto padded = [](size_t size) {
        std::string inner = R"({"version":1,"request":"status",)";
        std::string tail = R"("pad":""})";
        // Whitespace inside the object and after it.
        size_t spaces = size - inner.size() - tail.size();
        return inner + std::string(spaces / 2, ' ') + tail + std::string(spaces - spaces / 2, '\n');
    };
    ASSERT_EQ(padded(65536).size(), 65536u);
    e2e::Reply fits = e2e::raw_exchange(e2e::vtest1, padded(65536));
    EXPECT_TRUE(is_status(fits.bytes)) << fits.bytes.substr(0, 200);

    e2e::Reply one_over = e2e::raw_exchange(e2e::vtest1, padded(65537));
    EXPECT_EQ(one_over.bytes, bad_request);

    // A client that goes on sending is answered once the limit is passed;
    // its further sending may fail, the answer is there to read.
    e2e::Reply flood = e2e::raw_exchange(e2e::vtest1, padded(1 << 20));
    EXPECT_EQ(flood.bytes, bad_request) << "error " << flood.error;
}

// ------------------------------------------------------------------ limits

// Holds 8 connections of vtest1 that never finish their request: the 9th of
// vtest1 is closed unanswered, another user's is served, and once they end
// vtest1 is served again. The one left unfinished is answered "bad-request"
// when its 10 seconds are up.
TEST_F(Spine, EightConnectionsPerUserAndTenSecondsEach) {
    auto opened = Clock::now();
    std::vector<std::unique_ptr<e2e::Connection>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<e2e::Connection>(e2e::vtest1));
        ASSERT_TRUE(held.back()->valid()) << held.back()->error();
    }
    ASSERT_TRUE(held[0]->send(R"({"version":1,)"));  // never finished

    e2e::Reply ninth = e2e::raw_exchange(e2e::vtest1, status_request);
    EXPECT_EQ(ninth.bytes, "") << "the 9th connection of one user was served";

    e2e::Reply other = e2e::raw_exchange(e2e::vtest2, status_request);
    EXPECT_TRUE(is_status(other.bytes)) << other.bytes;

    for (size_t i = 1; i < held.size(); ++i) {
        ASSERT_TRUE(held[i]->send(status_request));
        held[i]->shut();
        e2e::Reply reply = held[i]->read();
        EXPECT_TRUE(is_status(reply.bytes)) << "held connection " << i << ": " << reply.bytes;
    }
    // The count falls just after the answer's end reaches the client.
    EXPECT_TRUE(e2e::wait_until(
        [] { return is_status(e2e::raw_exchange(e2e::vtest1, status_request).bytes); }, 5s))
        << "vtest1 is not served again once the connections ended";

    e2e::Reply late = held[0]->read(20s);
    auto waited = Clock::now() - opened;
    EXPECT_EQ(late.bytes, bad_request);
    EXPECT_GE(waited, 9s) << "the unfinished request was answered early";
}

// 64 connections of 8 users, each at its own limit: the 65th is closed
// unanswered whoever makes it.
TEST_F(Spine, SixtyFourConnectionsInAll) {
    std::vector<e2e::User> users;
    for (uid_t uid = 61101; uid <= 61108; ++uid)
        users.push_back({std::to_string(uid), uid, uid, "/tmp"});
    std::vector<std::unique_ptr<e2e::Connection>> held;
    for (const e2e::User& user : users)
        for (int i = 0; i < 8; ++i) {
            held.push_back(std::make_unique<e2e::Connection>(user));
            ASSERT_TRUE(held.back()->valid()) << held.back()->error();
        }

    e2e::Reply over = e2e::raw_exchange(e2e::vtest2, status_request);
    EXPECT_EQ(over.bytes, "") << "the 65th connection was served";

    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(held[i]->send(status_request));
        held[i]->shut();
    }
    for (size_t i = 0; i < held.size(); ++i) {
        e2e::Reply reply = held[i]->read();
        EXPECT_TRUE(is_status(reply.bytes)) << "held connection " << i << ": " << reply.bytes;
    }
    EXPECT_TRUE(e2e::wait_until(
        [] { return is_status(e2e::raw_exchange(e2e::vtest2, status_request).bytes); }, 5s));
}

// Only the end of the stream ends a request: a silent client, and one whose
// request is whole but never ended, are both answered "bad-request" when
// their 10 seconds are up.
TEST_F(Spine, HeldConnectionsAreAnsweredAfterTheirTime) {
    auto opened = Clock::now();
    e2e::Connection silent(e2e::vtest2), whole(e2e::vtest2);
    ASSERT_TRUE(silent.valid());
    ASSERT_TRUE(whole.valid());
    ASSERT_TRUE(whole.send(status_request));
    e2e::Reply first = silent.read(20s);
    e2e::Reply second = whole.read(20s);
    EXPECT_EQ(first.bytes, bad_request);
    EXPECT_EQ(second.bytes, bad_request);
    EXPECT_GE(Clock::now() - opened, 9s);
}

// The request is all the bytes until the end of the stream, however they
// were cut.
TEST_F(Spine, ARequestMayArriveInPieces) {
    e2e::Connection connection(e2e::vtest1);
    ASSERT_TRUE(connection.valid());
    for (std::string_view piece : {R"({"vers)", R"(ion":1,"request":)", R"("status"} )"}) {
        ASSERT_TRUE(connection.send(piece));
        std::this_thread::sleep_for(100ms);  // lets the daemon read each piece alone
    }
    connection.shut();
    EXPECT_TRUE(is_status(connection.read().bytes));
}

// ------------------------------------------------------------------ start-up

TEST_F(Spine, ReadinessAndTheSocket) {
    ASSERT_FALSE(e2e::volimod().notices().empty());
    EXPECT_EQ(e2e::volimod().notices().back(), "READY=1");
    // Nothing above was worth a line in the journal: refusals go to the
    // client only, and a missing system bus is no failure.
    EXPECT_EQ(e2e::volimod().log(), "");

    struct stat folder{}, socket{};
    ASSERT_EQ(::stat("/run/volimo", &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    ASSERT_EQ(::lstat(e2e::kSocketPath, &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0666u);
}

TEST_F(Spine, AStaleSocketFileIsReplaced) {
    ASSERT_EQ(e2e::volimod().stop(SIGTERM), 0);
    ::unlink(e2e::kSocketPath);
    ASSERT_TRUE(e2e::write_file(e2e::kSocketPath, "left behind"));
    ASSERT_TRUE(e2e::volimod().start()) << e2e::volimod().log();
    struct stat socket{};
    ASSERT_EQ(::lstat(e2e::kSocketPath, &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_TRUE(is_status(e2e::raw_exchange(e2e::vtest1, status_request).bytes));
}

TEST_F(Spine, NotStartedByRootItRefusesAndLeavesTheSocket) {
    struct stat before{}, after{};
    ASSERT_EQ(::lstat(e2e::kSocketPath, &before), 0);
    for (const e2e::User* user : {&e2e::vtest1, &e2e::nobody_known}) {
        e2e::Run run = e2e::run_as(*user, {e2e::kVolimodPath}, {.limit = 30s});
        EXPECT_EQ(run.status, 1) << user->name;
        EXPECT_EQ(run.err, root_message) << user->name;
        EXPECT_EQ(run.out, "");
    }
    ASSERT_EQ(::lstat(e2e::kSocketPath, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(is_status(e2e::raw_exchange(e2e::vtest1, status_request).bytes));
}

// Under systemd standard error is the journal's stream, which JOURNAL_STREAM
// names by device and inode: each line is then led by its syslog level,
// which journald keeps as the entry's priority. When the variable names
// another stream (standard error sent elsewhere by a shell), the lines stay
// exactly as they are.
TEST_F(Spine, LinesToTheJournalLeadWithTheirLevel) {
    auto run_naming = [](const std::string& descriptor) {
        return e2e::run_as(e2e::vtest1, {"/bin/sh", "-c",
                                         fmt::format("export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/{}); "
                                                     "exec {}",
                                                     descriptor, e2e::kVolimodPath)},
                           {.limit = 30s});
    };
    e2e::Run journal = run_naming("2");
    EXPECT_EQ(journal.status, 1);
    EXPECT_EQ(journal.err, "<3>" + root_message);
    e2e::Run elsewhere = run_naming("1");
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(elsewhere.err, root_message);
}

TEST_F(Spine, TheRunningDaemonsJournalLinesLeadWithTheirLevel) {
    ASSERT_EQ(e2e::volimod().stop(SIGTERM), 0);
    struct stat log{};
    ASSERT_EQ(::stat(e2e::volimod().log_path().c_str(), &log), 0);
    // Readiness sent where nobody listens is a warning.
    ASSERT_TRUE(e2e::volimod().start({.env = {fmt::format("JOURNAL_STREAM={}:{}", log.st_dev, log.st_ino),
                                              fmt::format("NOTIFY_SOCKET={}/nobody-listens", e2e::kScratch)},
                                      .no_notify = true}));
    EXPECT_TRUE(e2e::wait_until([] { return e2e::volimod().log().find('\n') != std::string::npos; }, 20s));
    EXPECT_TRUE(e2e::volimod().log().starts_with("<4>systemd was not told the daemon is ready: "))
        << e2e::volimod().log();
    EXPECT_TRUE(e2e::volimod().restart());
}

// Asked for its version, by root or anyone, it tells it and leaves the
// running daemon's socket alone.
TEST_F(Spine, VersionIsToldWithoutTouchingTheSocket) {
    struct stat before{}, after{};
    ASSERT_EQ(::lstat(e2e::kSocketPath, &before), 0);
    for (const e2e::User* user : {&e2e::root, &e2e::vtest1}) {
        e2e::Run run = e2e::run_as(*user, {e2e::kVolimodPath, "--version"}, {.limit = 30s});
        EXPECT_EQ(run.status, 0) << user->name;
        EXPECT_EQ(run.out, "volimod 1.0.1\n") << user->name;
        EXPECT_EQ(run.err, "") << user->name;
    }
    ASSERT_EQ(::lstat(e2e::kSocketPath, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(is_status(e2e::raw_exchange(e2e::vtest1, status_request).bytes));
}

// The daemon runs inside the sandbox its systemd unit asks for, so every
// suite tests the unit's hardening: no new privileges, a seccomp filter, and
// only the capabilities the unit keeps.
TEST_F(Spine, TheDaemonRunsInTheSandboxOfItsUnit) {
    const auto& sandbox = e2e::daemon_unit_sandbox();
    ASSERT_TRUE(sandbox) << sandbox.error();
    auto status = e2e::read_file(fmt::format("/proc/{}/status", e2e::volimod().pid()));
    ASSERT_TRUE(status);
    auto field = [&](std::string_view name) {
        size_t at = status->find(fmt::format("\n{}:\t", name));
        if (at == std::string::npos) return std::string();
        at += name.size() + 3;
        return status->substr(at, status->find('\n', at) - at);
    };
    EXPECT_EQ(field("NoNewPrivs"), sandbox->no_new_privileges ? "1" : "0");
    EXPECT_EQ(field("Seccomp"), sandbox->system_call_filter.empty() ? "0" : "2");
    uint64_t bounding = std::stoull(field("CapBnd"), nullptr, 16);
    for (int cap : sandbox->capabilities_to_drop) EXPECT_EQ(bounding & (uint64_t{1} << cap), 0u) << cap;
    EXPECT_NE(bounding & (uint64_t{1} << CAP_SYS_ADMIN), 0u);
}

#ifdef VOLIMO_SANITIZE_REPORT_FOLDER
// In a sanitized build, what the daemon's sanitizer finds must reach the
// folder the pass looks in, from inside the unit's sandbox: told to say what
// it runs under, the daemon leaves a file of its own there (removed again,
// so the pass stays clean).
TEST_F(Spine, ASanitizedDaemonWritesWhereThePassLooks) {
    ASSERT_EQ(e2e::volimod().stop(SIGTERM), 0);
    ASSERT_TRUE(e2e::volimod().start({.env = {"ASAN_OPTIONS=verbosity=1", "TSAN_OPTIONS=verbosity=1"}}));
    std::string report = fmt::format("{}/report.{}", VOLIMO_SANITIZE_REPORT_FOLDER, e2e::volimod().pid());
    EXPECT_EQ(e2e::volimod().stop(SIGTERM), 0);
    EXPECT_TRUE(e2e::read_file(report).has_value()) << report;
    ::unlink(report.c_str());
    EXPECT_TRUE(e2e::volimod().start());
}
#endif

// A path the daemon cannot clear for its socket stops start-up.
TEST_F(Spine, ASocketPathThatCannotBeClearedFailsStartUp) {
    ASSERT_EQ(e2e::volimod().stop(SIGTERM), 0);
    ::unlink(e2e::kSocketPath);
    ASSERT_EQ(::mkdir(e2e::kSocketPath, 0755), 0);
    ASSERT_TRUE(e2e::write_file(std::string(e2e::kSocketPath) + "/inside", "x"));

    e2e::Run run = e2e::run_as(e2e::root, {e2e::kVolimodPath}, {.limit = 20s});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with("/run/volimo/volimo.sock cannot be made: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

    ::unlink((std::string(e2e::kSocketPath) + "/inside").c_str());
    ASSERT_EQ(::rmdir(e2e::kSocketPath), 0);
    ASSERT_TRUE(e2e::volimod().start());
}

TEST_F(Spine, TermAndIntStopWithStatusZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        EXPECT_EQ(e2e::volimod().stop(signal), 0) << strsignal(signal) << "\n" << e2e::volimod().log();
        ASSERT_TRUE(e2e::volimod().start());
        EXPECT_TRUE(is_status(e2e::raw_exchange(e2e::vtest1, status_request).bytes));
    }
}

TEST_F(Spine, ReadinessGoesToAnAbstractSocket) {
    ASSERT_EQ(e2e::volimod().stop(SIGTERM), 0);
    std::string name = fmt::format("@volimo-e2e-notify-{}", ::getpid());
    ASSERT_TRUE(e2e::volimod().start({.notify = name})) << e2e::volimod().log();
    EXPECT_EQ(e2e::volimod().notices().back(), "READY=1");
    EXPECT_EQ(e2e::volimod().log().find("systemd was not told"), std::string::npos);
}

TEST_F(Spine, WithoutNotifySocketItStartsSilently) {
    ASSERT_EQ(e2e::volimod().stop(SIGTERM), 0);
    ASSERT_TRUE(e2e::volimod().start({.no_notify = true}));
    EXPECT_TRUE(is_status(e2e::raw_exchange(e2e::vtest1, status_request).bytes));
    EXPECT_EQ(e2e::volimod().log().find("systemd was not told"), std::string::npos);
    // The other tests expect a daemon started as systemd starts it.
    EXPECT_TRUE(e2e::volimod().restart());
}

}  // namespace

E2E_MAIN()
