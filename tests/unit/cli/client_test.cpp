/*
 * Tests of the command-line client against a FakeDaemon that serves one connection on a Unix
 * socket in a temporary folder. They cover a missing daemon, silence and unreadable answers, the
 * request envelope, refusals turned into messages, the answer size limit, and the receive timeout
 * of each request kind. They also cover how a disk reference is resolved against a status and how
 * progress is drawn on standard error. Tests that start several daemons on one path remove the
 * socket file first, because binding fails while the file still exists.
 */
#include "cli/client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/sys.h"
#include "cli/colour.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The exact texts the client gives for these two failures, shared by several tests.
const std::string not_running_message =
    "the Memvane daemon is not running; start it with \"sudo systemctl enable --now volimo\"";
const std::string unreadable_message = "the daemon's answer is not understood: install Memvane again";

// A folder from mkdtemp under the system's temporary path, removed with its contents on
// destruction; file() joins a name onto it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "volimo-cli-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The socket is bound but not listening. The address is zero-filled and the copy stops one byte
// short, so sun_path stays terminated. Binding creates the socket file, which outlives the
// returned Fd.
base::Fd bound_socket(const std::string& path) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A daemon stand-in for one connection: reads the whole request, waits, then
// answers `reply` (or closes at once when `reply` is empty).
class FakeDaemon {
public:
    // Binding and listening happen here, before the thread starts, so a client that connects right
    // after construction is queued rather than refused.
    FakeDaemon(std::string path, std::string reply, std::chrono::milliseconds delay = 0ms)
        : listener_(bound_socket(path)) {
        ::listen(listener_.get(), 4);
        thread_ = std::thread([this, reply = std::move(reply), delay] {
            base::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The reply is written only after read_all has returned the whole request.
            if (auto bytes = base::sys::read_all(connection.get())) request_ = *bytes;
            std::this_thread::sleep_for(delay);
            // With an empty reply nothing is written, and the connection closes when the thread's
            // Fd goes out of scope.
            if (!reply.empty()) (void)base::sys::write_all(connection.get(), reply);
        });
    }
    // Joining here stops the thread from outliving listener_ and request_, which it uses.
    ~FakeDaemon() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // The join comes first so that request_ is not read while the thread may still be writing it.
    const std::string& request() {
        join();
        return request_;
    }

private:
    base::Fd listener_;
    std::thread thread_;
    std::string request_;
};

// A complete status answer. It serves as a success, as the wrong kind of answer to an Eject, and
// as the base of the size-limit padding.
const std::string status_reply =
    R"({"version":1,"answer":"status","daemonVersion":"1.0.1","you":1000,"yourName":"me",)"
    R"("memory":{"total":100,"available":50,"kernel":1},"disks":[],"startup":[],)"
    R"("ownFolder":"/run/media/me","sharedFolder":"/run/media/RAM disks","saveMinutes":10})";

// Both a missing socket file and a file with no listener report not_running with the same message.
TEST(Client, NotRunningWithoutSocketOrListener) {
    TempDir dir;
    auto missing = ask_at(dir.file("none.sock"), protocol::request::Status{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ConnectError::Kind::not_running);
    EXPECT_EQ(missing.error().message(), not_running_message);

    // A socket file that nobody listens on refuses the connection.
    std::string path = dir.file("dead.sock");
    // The Fd is dropped at once, which closes the socket but leaves its file for the refused
    // connection.
    bound_socket(path);
    ASSERT_TRUE(fs::exists(path));
    auto refused = ask_expecting_at(path, protocol::request::Status{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, not_running_message);
}

TEST(Client, SilenceAndGarbage) {
    TempDir dir;
    std::string path = dir.file("d.sock");
    {
        FakeDaemon daemon(path, "");
        auto answer = ask_expecting_at(path, protocol::request::Status{});
        ASSERT_FALSE(answer);
        // With an empty reply the daemon closes without writing anything.
        EXPECT_EQ(answer.error().message, "the daemon did not answer: it ended without a word");
    }
    // Invalid JSON, a missing version, an unknown answer kind and a non-object all give the same
    // unreadable message.
    for (std::string reply : {std::string("this is not JSON"), std::string(R"({"answer":"done"})"),
                              std::string(R"({"version":1,"answer":"bogus"})"), std::string("[1,2]")}) {
        fs::remove(path);
        FakeDaemon daemon(path, reply);
        auto answer = ask_expecting_at(path, protocol::request::Status{});
        ASSERT_FALSE(answer) << reply;
        EXPECT_EQ(answer.error().message, unreadable_message) << reply;
    }
}

TEST(Client, SendsTheEnvelopeAndReadsTheAnswer) {
    TempDir dir;
    std::string path = dir.file("d.sock");
    FakeDaemon daemon(path, status_reply);
    auto answer = ask_at(path, protocol::request::Status{});
    ASSERT_TRUE(answer) << answer.error().message();
    auto* status = std::get_if<protocol::answer::Status>(&*answer);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status.your_name, "me");
    EXPECT_EQ(status->status.memory.available, 50u);
    // The request goes out as compact JSON with the version first, then the kind.
    EXPECT_EQ(daemon.request(), R"({"version":1,"request":"status"})");
}

TEST(Client, RefusalsAndKindsTheRequestCannotGet) {
    TempDir dir;
    std::string path = dir.file("d.sock");
    struct Case {
        protocol::Request request;
        std::string reply;
        std::string want;  // empty: success
    };
    // A refusal becomes a sentence naming its problem. "done" satisfies an Eject but not a Status,
    // and a status answer to an Eject is unreadable. The last case expects success even with a
    // different version and an extra field.
    const std::vector<Case> cases = {
        {protocol::request::Eject{.disk = {std::string("A")}},
         R"({"version":1,"answer":"refused","problem":"no-disk","disk":"A"})", "there is no RAM disk \"A\""},
        {protocol::request::Status{}, R"({"version":1,"answer":"refused","problem":"version","daemon":2})",
         "the daemon speaks version 2 of the protocol, this program 1: install both again"},
        {protocol::request::Eject{.disk = {std::string("A")}}, R"({"version":1,"answer":"done"})", ""},
        {protocol::request::Status{}, R"({"version":1,"answer":"done"})", unreadable_message},
        {protocol::request::Eject{.disk = {std::string("A")}}, status_reply, unreadable_message},
        {protocol::request::SaveInterval{.minutes = 10}, R"({"version":7,"answer":"done","extra":[1]})", ""},
    };
    for (const Case& c : cases) {
        fs::remove(path);
        FakeDaemon daemon(path, c.reply);
        auto answer = ask_expecting_at(path, c.request);
        if (c.want.empty()) {
            EXPECT_TRUE(answer) << c.reply << ": " << answer.error().message;
        } else {
            ASSERT_FALSE(answer) << c.reply;
            EXPECT_EQ(answer.error().message, c.want);
        }
    }
}

// The limit is 16 * 1024 * 1024 = 16777216 bytes: one byte more is refused as unreadable with its
// own detail, and exactly that many is accepted.
TEST(Client, AnswerSizeLimit) {
    TempDir dir;
    std::string path = dir.file("d.sock");
    // Padding with white space keeps it valid JSON: only the size refuses it.
    std::string big = status_reply + std::string(16 * 1024 * 1024 + 1 - status_reply.size(), ' ');
    FakeDaemon daemon(path, big);
    auto answer = ask_at(path, protocol::request::Status{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ConnectError::Kind::unreadable);
    EXPECT_EQ(answer.error().detail, "the message is too long");
    // The first daemon's thread must end before its socket file is removed and the path is bound
    // again.
    daemon.join();

    fs::remove(path);
    std::string fits = status_reply + std::string(16 * 1024 * 1024 - status_reply.size(), '\n');
    FakeDaemon second(path, fits);
    EXPECT_TRUE(ask_at(path, protocol::request::Status{}));
}

// Each kind waits 120 or 930 seconds, and SaveInterval waits 10. Configure and ConfigureIfNoCopies
// depend on the change: turning startup off waits 930, while turning it on or renaming waits 120.
TEST(Client, TimeoutsByKind) {
    using namespace protocol::request;
    using std::chrono::seconds;
    protocol::DiskRef ref{std::string("A")};
    protocol::DiskChange off;
    off.startup = false;
    protocol::DiskChange on;
    on.startup = true;
    protocol::DiskChange rename;
    rename.name = "B";
    const std::vector<std::pair<protocol::Request, seconds>> cases = {
        {Status{}, seconds{120}},
        {Create{}, seconds{930}},
        {Eject{.disk = ref}, seconds{930}},
        {Erase{.disk = ref}, seconds{930}},
        {MakeFolders{.disk = ref}, seconds{120}},
        {Resize{.disk = ref, .size = 1}, seconds{120}},
        {Configure{.disk = ref, .change = off}, seconds{930}},
        {Configure{.disk = ref, .change = on}, seconds{120}},
        {Configure{.disk = ref, .change = rename}, seconds{120}},
        {ConfigureIfNoCopies{.disk = ref, .change = off}, seconds{930}},
        {ConfigureIfNoCopies{.disk = ref, .change = rename}, seconds{120}},
        {StartupAdd{.disk = ref}, seconds{120}},
        {StartupRemove{.disk = ref}, seconds{930}},
        {StartupRemoveIfNoCopies{.disk = ref}, seconds{930}},
        {StartupRemoveIfIdle{.disk = ref, .key = "k"}, seconds{930}},
        {StartupCreate{.disk = ref}, seconds{930}},
        {History{.hours = 24}, seconds{120}},
        {Save{.disk = ref}, seconds{930}},
        {protocol::request::Copies{.disk = ref}, seconds{120}},
        {RestoreCopy{.disk = ref, .number = 1}, seconds{930}},
        {KeepCurrent{.disk = ref}, seconds{120}},
        {SaveInterval{.minutes = 10}, seconds{10}},
    };
    for (const auto& [request, want] : cases)
        EXPECT_EQ(receive_timeout(request), want) << protocol::kind_of(request);
}

// Fills only id, name, mount point and owner; every other field keeps its default.
protocol::Disk disk(uint64_t id, std::string name, std::string mount_point, uint32_t owner) {
    protocol::Disk d;
    d.id = id;
    d.name = std::move(name);
    d.mount_point = std::move(mount_point);
    d.owner = owner;
    return d;
}

// References are trimmed of Unicode space and names match in any ASCII case, with the caller's own
// disk ("BUILD", owner 1000) chosen first. A number, with an optional '+', is tried as an ID
// before a name. A path is normalised and matched only against mount points. Two matching disks of
// other owners are Ambiguous, and a failure echoes the reference as given.
TEST(Resolve, TheDaemonsRule) {
    protocol::Status status;
    status.you = 1000;
    status.disks = {
        disk(12, "Build", "/run/media/me/Build", 1000),     // 0
        disk(13, "build", "/run/media/other/build", 1001),  // 1
        disk(14, "Shared", "/run/media/RAM disks/Shared", 1001),
        disk(15, "shared", "/run/media/third/shared", 1002),
        disk(16, "12", "/run/media/me/12", 1000),
        disk(17, "Work", "/home/me/work", 1000),
        disk(18, "99", "/run/media/me/99", 1000),
    };
    struct Case {
        std::string reference;
        std::expected<size_t, protocol::Problem> want;
    };
    const std::vector<Case> cases = {
        {"Build", 0},
        {"  BUILD\u00a0", 0},                     // trimmed, any ASCII case, the caller's own first
        {"12", 0},                                // an ID before a name
        {"+13", 1},
        {" 14 ", 2},
        {"99", 6},                                // no disk has ID 99: the name counts
        {"/run/media/me//Build/", 0},
        {"/home/me/./work", 5},
        {"/home/me", std::unexpected(protocol::problem::NoDisk{"/home/me"})},
        {"Work", 5},
        {"shared", std::unexpected(protocol::problem::Ambiguous{"shared"})},
        {"nothing", std::unexpected(protocol::problem::NoDisk{"nothing"})},
        {"", std::unexpected(protocol::problem::NoDisk{""})},
        {" /run/media/me/Build", std::unexpected(protocol::problem::NoDisk{" /run/media/me/Build"})},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_disk(status, c.reference), c.want) << c.reference;
}

// Captures what is written on standard error while it lives.
class StderrCapture {
public:
    // Flushing first keeps earlier buffered output out of the capture; fd 2 then points at the
    // temporary file, and saved_ holds the original.
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        ::dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    // Restoring first flushes what was captured and sends later writes back to the real standard
    // error; the file is then read from its start.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
        return out;
    }

private:
    // Setting saved_ to -1 lets both text() and the destructor call this, with only the first call
    // doing anything.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

// The 1000 ms delay lets the spinner draw at least two frames. Each frame starts by returning to
// the line start and erasing it, and the line is erased again when the answer arrives.
TEST(Progress, DrawsForASlowRequestAndLeavesTheLineClean) {
    TempDir dir;
    std::string path = dir.file("d.sock");
    FakeDaemon daemon(path, R"({"version":1,"answer":"done"})", 1000ms);
    set_colour({.out = false, .err = true});
    StderrCapture capture;
    auto answer = ask_with_progress_at(path, protocol::request::Eject{.disk = {std::string("A")}}, "Ejecting A");
    std::string drawn = capture.text();
    // Colour is reset so that later tests start from the default.
    set_colour({});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(drawn.starts_with("\r\x1b[2K\x1b[36m\u280b\x1b[0m Ejecting A\u2026")) << drawn;
    EXPECT_NE(drawn.find("\r\x1b[2K\x1b[36m\u2819\x1b[0m Ejecting A\u2026"), std::string::npos) << drawn;
    EXPECT_TRUE(drawn.ends_with("\u2026\r\x1b[2K")) << drawn;
}

// With colour off for standard error, nothing is drawn, even though the answer takes 400 ms.
TEST(Progress, NothingWithoutColour) {
    TempDir dir;
    std::string path = dir.file("d.sock");
    FakeDaemon daemon(path, R"({"version":1,"answer":"done"})", 400ms);
    set_colour({.out = true, .err = false});
    StderrCapture capture;
    auto answer = ask_with_progress_at(path, protocol::request::Eject{.disk = {std::string("A")}}, "Ejecting A");
    std::string drawn = capture.text();
    set_colour({});
    EXPECT_TRUE(answer);
    EXPECT_EQ(drawn, "");
}

}  // namespace
}  // namespace cli
