/*
 * Runs curl, or wget when curl is not found, as a child process and turns what it writes into
 * calls on a FetchSink. start gives the child /dev/null as input and pipes for stdout and stderr.
 * transfer reads stdout on the calling thread into a ResponseReader, while a second thread drains
 * stderr into an ErrorText that watches for a redirect away from https. Once both streams end, the
 * child is reaped and a single failure is chosen in a fixed order of precedence.
 */
#include "updates/web.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/sys.h"

// The downloader inherits this process's environment.
extern char** environ;

namespace updates {

namespace {

// Size of each read from the downloader's stdout.
constexpr size_t kPieceSize = 64 * 1024;

// The pid and the parent's read ends; the write ends are closed in the parent once start returns.
struct Child {
    pid_t pid = -1;
    base::Fd out;
    base::Fd err;
};

// Destroys both spawn objects on every return path of start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Starts the downloader with its output on two pipes and nothing to read.
// The error number of a failed start is kept, so that a missing program
// (ENOENT) can be told from one that would not start.
base::Result<Child> start(Downloader downloader, const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) < 0) return base::fail_errno();
    // The Fd wrappers close both ends on any early return.
    base::Fd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) < 0) return base::fail_errno();
    base::Fd err_read(err[0]), err_write(err[1]);

    SpawnSetup setup;
    // The dup2 copies on 1 and 2 lack O_CLOEXEC, while the original pipe descriptors close at
    // exec, so the child keeps one write end of each pipe.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    // Our threads may block signals; the downloader starts as any program.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Resetting SIGPIPE matters because an ignored disposition in this process would otherwise
    // survive exec.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string name(downloader_name(downloader));
    std::vector<char*> argv;
    argv.push_back(name.data());
    // argv needs char*, so the const arguments are copied first.
    std::vector<std::string> owned = arguments;
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);

    Child child;
    int started = ::posix_spawnp(&child.pid, name.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    // posix_spawnp returns its error number rather than setting errno; keeping it lets fetch
    // recognise ENOENT.
    if (started != 0) return std::unexpected(base::Error::system(started));
    // out_write and err_write close as start returns, so the reads in transfer see the end of the
    // stream once the child's copies are gone.
    child.out = std::move(out_read);
    child.err = std::move(err_read);
    return child;
}

// Reads until the end of the stream; false when a read failed.
template <class F>
bool read_stream(int fd, size_t size, F&& each) {
    std::string buffer(size, '\0');
    for (;;) {
        auto n = base::sys::read_some(fd, buffer.data(), buffer.size());
        if (!n) return false;
        if (*n == 0) return true;
        // A false from `each` ends reading but still returns true; the caller keeps its own reason
        // for stopping.
        if (!each(std::string_view(buffer.data(), *n))) return true;
    }
}

// The exit code, or none when a signal ended the process.
std::optional<int> wait_for(pid_t pid) {
    int status = 0;
    // A failed waitpid also gives no exit code.
    if (!base::sys::waitpid(pid, &status, 0)) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

base::Result<void> transfer(Downloader downloader, Child child, const FetchSink& sink) {
    std::string_view name = downloader_name(downloader);
    // Written by the stderr thread, read by both threads.
    std::atomic<bool> off_https{false};
    std::string error_text;
    // Drained on a thread of its own so that neither pipe can fill and
    // stall the downloader, and so that a redirect to plain http stops it
    // at once: wget cannot be told to refuse one.
    std::thread error_reader([&] {
        ErrorText text([&](std::string_view line) {
            // Only the first such line kills; the child is reaped only after the join below, so
            // its pid cannot have been reused when the signal is sent.
            if (!off_https.load() && redirects_off_https(line)) {
                off_https.store(true);
                ::kill(child.pid, SIGKILL);
            }
        });
        read_stream(child.err.get(), 4096, [&](std::string_view bytes) {
            text.add(bytes);
            return true;
        });
        text.finish();
        error_text = text.text();
    });

    ResponseReader reader(downloader, sink);
    std::optional<base::Error> stopped;
    bool readable = read_stream(child.out.get(), kPieceSize, [&](std::string_view bytes) {
        auto added = reader.add(bytes);
        if (added) return true;
        stopped = std::move(added).error();
        return false;
    });
    // Kills the child after a sink or read failure, so it does not block on a pipe nobody reads
    // any more.
    if (stopped || !readable) ::kill(child.pid, SIGKILL);
    child.out.reset();
    // error_text is read only after the join, since the thread writes it.
    error_reader.join();
    std::optional<int> exit_code = wait_for(child.pid);

    // Checked first because the kill also produces read, length or exit failures that would hide
    // the real reason.
    if (off_https.load()) return base::fail("the server sent the request elsewhere than over https");
    if (stopped) return std::unexpected(std::move(*stopped));
    if (!readable) return base::fail(fmt::format("{} cannot be read", name));
    if (reader.cut_short()) return base::fail("the answer was cut short");
    // Also true when a signal ended the child, since exit_code is then empty.
    if (exit_code != 0) {
        // With no 2xx head on stdout, wget's stderr may still hold the status lines printed
        // through --server-response, and the last non-2xx one is reported.
        if (downloader == Downloader::wget && !reader.has_head())
            if (auto status = refused_status_in(error_text)) return base::fail(fmt::format("the server answered {}", *status));
        return base::fail(downloader_failure(downloader, error_text, exit_code));
    }
    if (!reader.has_head()) {
        // curl passes over a redirect; one it did not follow is the answer.
        if (reader.last_status() != 0) return base::fail(fmt::format("the server answered {}", reader.last_status()));
        return base::fail(fmt::format("{} cannot be read", name));
    }
    return {};
}

}  // namespace

std::vector<std::string> downloader_arguments(Downloader downloader, std::string_view address,
                                              std::string_view user_agent) {
    // curl writes every response head into its output (--include), allows https only for the
    // request and its redirects, and gives up below 1 byte per second for 30 seconds.
    if (downloader == Downloader::curl)
        return {"--disable", "--silent", "--show-error", "--location", "--include", "--suppress-connect-headers",
                "--max-redirs", "10", "--connect-timeout", "15", "--speed-limit", "1", "--speed-time", "30",
                "--proto", "=https", "--proto-redir", "=https", "--user-agent", std::string(user_agent), "--",
                std::string(address)};
    // wget writes the head before the body to stdout (--save-headers) and the server's headers to
    // stderr (--server-response), where Location lines are checked.
    return {"--no-config", "--no-verbose", "--server-response", "--save-headers", "--output-document=-",
            "--max-redirect=10", "--timeout=30", "--tries=1", fmt::format("--user-agent={}", user_agent), "--",
            std::string(address)};
}

base::Result<void> fetch(std::string_view address, std::string_view user_agent, const FetchSink& sink) {
    // curl comes first; only ENOENT moves on to wget, and any other start failure is reported
    // under the name of the program that failed.
    Downloader downloader = Downloader::curl;
    auto child = start(downloader, downloader_arguments(downloader, address, user_agent));
    if (!child && child.error().code == ENOENT) {
        downloader = Downloader::wget;
        child = start(downloader, downloader_arguments(downloader, address, user_agent));
        if (!child && child.error().code == ENOENT)
            return base::fail("neither curl nor wget is installed, which download it");
    }
    if (!child)
        return base::fail(fmt::format("{} cannot be run: {}", downloader_name(downloader),
                                      base::system_error_text(child.error().code)));
    return transfer(downloader, std::move(*child), sink);
}

}  // namespace updates
