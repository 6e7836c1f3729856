#include "cli/password.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/sys.h"
#include "files/archive_records.h"

namespace cli {

namespace {

// Room for the longest password, a carriage return and the newline: a line
// that fills it without ending is too long whatever follows.
constexpr size_t kLineRoom = kLongestPassword + 2;

constexpr const char* kNoTerminal = "no terminal to ask for the password on: give it with --password-stdin";
constexpr const char* kCannotHide = "the terminal cannot hide the password: give it with --password-stdin";
constexpr const char* kCannotShow = "the terminal could not show what is typed again: run reset";

// What a signal handler needs to give the terminal its echo back. The
// settings are written before the descriptor is published, and the
// descriptor withdrawn before they may change again.
std::atomic<int> echo_off_terminal{-1};
struct termios echo_on_settings{};

constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void give_echo_back_and_end(int signal) {
    int fd = echo_off_terminal.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &echo_on_settings);
    // Blocked while this handler runs; delivered with its default action
    // as soon as it returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class EndingSignalsGuard {
public:
    EndingSignalsGuard(int fd, const struct termios& settings) {
        echo_on_settings = settings;
        echo_off_terminal.store(fd);
        struct sigaction action{};
        action.sa_handler = give_echo_back_and_end;
        sigemptyset(&action.sa_mask);
        for (int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
        for (size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    ~EndingSignalsGuard() {
        for (size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
        echo_off_terminal.store(-1);
    }
    EndingSignalsGuard(const EndingSignalsGuard&) = delete;
    EndingSignalsGuard& operator=(const EndingSignalsGuard&) = delete;

private:
    std::array<struct sigaction, kEndingSignals.size()> previous_{};
};

// The secret page of a password being read.
base::Result<savedfile::SecretBuffer> password_page() {
    auto buffer = TRY(savedfile::SecretBuffer::allocate(kLineRoom));
    // A core dump of a program killed while asking must not carry it.
    (void)::madvise(buffer.data(), buffer.size(), MADV_DONTDUMP);
    return buffer;
}

}  // namespace

base::Result<Password> read_password_line(int fd) {
    Password password;
    password.buffer_ = TRY(password_page());
    char* bytes = password.buffer_.chars();
    size_t length = 0;
    bool ended = false;
    while (length < kLineRoom && !ended) {
        auto n = base::sys::read_some(fd, bytes + length, 1);
        if (!n) return base::fail(fmt::format("the password cannot be read: {}", base::system_error_text(n.error().code)));
        if (*n == 0) break;
        if (bytes[length] == '\n') ended = true;
        else ++length;
    }
    if (length > 0 && bytes[length - 1] == '\r') --length;
    // Whatever was read beyond the password is zeroed at once.
    for (size_t i = length; i < kLineRoom; ++i) bytes[i] = 0;
    if (length > kLongestPassword)
        return base::fail(fmt::format("the password is longer than {} bytes", kLongestPassword));
    if (!files::is_valid_utf8(std::string_view(bytes, length))) return base::fail("the password is not text");
    password.length_ = length;
    return password;
}

base::Result<Password> read_password_tty(std::string_view prompt) {
    auto opened = base::sys::open_at(AT_FDCWD, "/dev/tty", O_RDWR | O_NOCTTY);
    if (!opened) return base::fail(kNoTerminal);
    base::Fd terminal = std::move(*opened);
    struct termios settings{};
    if (::tcgetattr(terminal.get(), &settings) != 0) return base::fail(kCannotHide);

    base::Result<Password> line = base::fail(kCannotHide);
    bool restored = true;
    {
        EndingSignalsGuard guard(terminal.get(), settings);
        struct termios quiet = settings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (::tcsetattr(terminal.get(), TCSAFLUSH, &quiet) != 0) return base::fail(kCannotHide);
        (void)base::sys::write_all(terminal.get(), prompt);
        line = read_password_line(terminal.get());
        restored = ::tcsetattr(terminal.get(), TCSANOW, &settings) == 0;
    }
    (void)base::sys::write_all(terminal.get(), "\n");
    if (!restored) return base::fail(kCannotShow);  // the line read goes with `line`
    return line;
}

base::Result<Password> read_password_stdin() {
    Password password = TRY(read_password_line(STDIN_FILENO));
    if (password.empty()) return base::fail("no password on standard input");
    return password;
}

}  // namespace cli
