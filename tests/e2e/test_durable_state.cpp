// State files are durable once a change is answered: the daemon answers, and
// the command line exits, only after the folder that holds a replaced file
// (and the parent of a folder just made) is flushed, so a power cut cannot
// take back a change the user was told is done. strace watches the calls of
// the real programs, as a peer that sees what reaches the kernel.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

extern char** environ;

namespace {

using namespace protocol;
using e2e::vtest1;

constexpr const char* kStracePath = "/usr/bin/strace";
constexpr const char* kTracedCalls = "trace=fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat,sendto,exit_group";

struct Call {
    std::string thread;  // the thread's ID as strace writes it
    std::string text;    // the call, with its descriptors' paths
};

// The calls as strace wrote them, for a failure's message.
std::string shown(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& call : calls) text += fmt::format("{} {}\n", call.thread, call.text);
    return text;
}

std::vector<Call> calls_in(const std::string& path) {
    std::vector<Call> calls;
    std::string text = e2e::read_file(path).value_or("");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        auto space = line.find(' ');
        auto call = line.find_first_not_of(' ', space);
        if (call == std::string::npos) continue;
        calls.push_back({line.substr(0, space), line.substr(call)});
    }
    return calls;
}

// The last quoted text of a call: the new name of a rename.
std::string last_quoted(const std::string& call) {
    auto close = call.rfind('"');
    if (close == std::string::npos || close == 0) return "";
    auto open = call.rfind('"', close - 1);
    return open == std::string::npos ? "" : call.substr(open + 1, close - open - 1);
}

bool renames_to(const std::string& call, const std::string& name) {
    if (!call.starts_with("rename")) return false;
    std::string to = last_quoted(call);
    return to == name || to.ends_with("/" + name);
}

// Whether the thread that renamed a file over `name` flushed `folder` after
// the rename and before it did `until` (its answer, its exit). Gives what
// went wrong, or nothing.
std::optional<std::string> flushed_before(const std::vector<Call>& calls, const std::string& name,
                                          const std::string& folder, const std::string& until) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!renames_to(calls[i].text, name)) continue;
        for (size_t j = i + 1; j < calls.size(); ++j) {
            if (calls[j].thread != calls[i].thread) continue;
            if (calls[j].text.starts_with("fsync(") && calls[j].text.find("<" + folder + ">") != std::string::npos)
                return std::nullopt;
            if (calls[j].text.starts_with(until))
                return fmt::format("{} came before {} was flushed: {}", until, folder, calls[j].text);
        }
        return fmt::format("{} was never flushed after the rename of {}", folder, name);
    }
    return fmt::format("no rename of {} was seen", name);
}

// strace attached to a running process and all its threads, until stop().
class Attached {
public:
    explicit Attached(pid_t pid) : out_(fmt::format("{}/trace-{}.txt", e2e::kScratch, pid)) {
        std::string notes = out_ + ".err";
        std::vector<std::string> args{kStracePath, "-f", "-qq", "-y", "-e", kTracedCalls, "-o", out_, "-p",
                                      std::to_string(pid)};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 2, notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::unlink(out_.c_str());
        if (::posix_spawn(&tracer_, kStracePath, &actions, nullptr, argv.data(), environ) != 0) tracer_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        // Every thread is traced once the output file exists and strace
        // has seized them all; a moment more lets the seizing finish.
        attached_ = tracer_ > 0 && e2e::wait_until([&] { return ::access(out_.c_str(), F_OK) == 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Attached() { stop(); }

    bool attached() const { return attached_; }

    std::vector<Call> stop() {
        if (tracer_ > 0) {
            ::kill(tracer_, SIGINT);
            int status = 0;
            ::waitpid(tracer_, &status, 0);
            tracer_ = -1;
        }
        return calls_in(out_);
    }

private:
    std::string out_;
    pid_t tracer_ = -1;
    bool attached_ = false;
};

class DurableState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(kStracePath, X_OK), 0) << "strace is needed (scripts/install-deps installs it)";
        ASSERT_TRUE(e2e::volimod().ensure());
    }
    void TearDown() override {
        e2e::remove_every_disk();
        e2e::ask(vtest1, request::SaveInterval{10});
        std::filesystem::remove_all(vtest1.home + "/.config/quorvane-memvane");
    }
};

// The daemon answers a change of a state file only once the state folder
// holds the new file for sure.
TEST_F(DurableState, TheDaemonAnswersAfterTheStateFolderIsFlushed) {
    Attached trace(e2e::volimod().pid());
    ASSERT_TRUE(trace.attached());
    EXPECT_EQ(e2e::code_of_answer(e2e::ask(vtest1, request::SaveInterval{5})), "done");
    auto calls = trace.stop();
    EXPECT_EQ(flushed_before(calls, "save-intervals.json", "/var/lib/volimo", "sendto("), std::nullopt)
        << shown(calls);
}

// The command line exits only once the settings folder holds the replaced
// file for sure, and the folder, made by this command, its parent.
TEST_F(DurableState, TheCommandLineExitsAfterTheSettingsFolderIsFlushed) {
    auto made = e2e::volimo(vtest1, {"create", "-n", "Build", "-s", "16M", "--access", "me"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string config = vtest1.home + "/.config";
    const std::string settings = config + "/quorvane-memvane";
    std::filesystem::remove_all(settings);
    const std::string out = vtest1.home + "/calls.txt";

    auto run = e2e::run_as(vtest1, {kStracePath, "-f", "-qq", "-y", "-e", kTracedCalls, "-o", out, e2e::kVolimoPath,
                                    "template", "save", "Build"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto calls = calls_in(out);
    ::unlink(out.c_str());
    EXPECT_EQ(flushed_before(calls, "templates.json", settings, "exit_group("), std::nullopt) << shown(calls);

    bool made_settings = false, parent_flushed = false;
    for (const Call& call : calls) {
        if (call.text.starts_with("mkdir") && call.text.find("\"" + settings + "\"") != std::string::npos &&
            call.text.ends_with("= 0"))
            made_settings = true;
        else if (made_settings && call.text.starts_with("fsync(") &&
                 call.text.find("<" + config + ">") != std::string::npos)
            parent_flushed = true;
    }
    EXPECT_TRUE(made_settings) << "the settings folder was not made by this command\n" << shown(calls);
    EXPECT_TRUE(parent_flushed) << config << " was not flushed after the settings folder was made in it";
}

}  // namespace

E2E_MAIN()
