/*
 * Talks to the daemon over a Unix stream socket, with one connection per request. ask_at connects,
 * sets a receive timeout picked by receive_timeout, writes the encoded request, shuts the writing
 * half, and reads until the daemon closes. Every failure on that path becomes a ConnectError of
 * one of three kinds. The ask_expecting family turns those errors, refusals and answers of a kind
 * the request cannot get (judged by can_answer) into failures carrying the user's message.
 * resolve_disk maps what the user typed to one disk of a status, and find_status_disk fetches that
 * status first.
 */
#include "cli/client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/retry.h"
#include "cli/parse.h"
#include "cli/progress.h"
#include "cli/text.h"

namespace cli {

namespace {

// Checked after each read, so the buffer may already have doubled once past this limit when
// receive_answer gives up with an unreadable failure.
constexpr size_t kLargestAnswer = 16 * 1024 * 1024;
// Shown to the user by ConnectError::message for the not_running kind.
constexpr const char* kStartCommand = "sudo systemctl enable --now volimo";

// Carries no detail, because message() does not use one for this kind.
std::unexpected<ConnectError> not_running() { return std::unexpected(ConnectError{ConnectError::Kind::not_running, {}}); }

std::unexpected<ConnectError> no_answer(std::string detail) {
    return std::unexpected(ConnectError{ConnectError::Kind::no_answer, std::move(detail)});
}

std::unexpected<ConnectError> no_answer_errno(int err) { return no_answer(base::system_error_text(err)); }

std::unexpected<ConnectError> unreadable(std::string detail) {
    return std::unexpected(ConnectError{ConnectError::Kind::unreadable, std::move(detail)});
}

// A socket that cannot be created counts as not_running. A missing socket file (ENOENT) and a file
// nobody listens on (ECONNREFUSED) also count as not_running. Any other connect error is no_answer
// with the system's text.
std::expected<base::Fd, ConnectError> connect_to(const std::string& path) {
    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return not_running();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-initialised address supplies the terminating NUL, so the path must leave one byte
    // free: with a 108-byte sun_path, a 107-byte path fits and a 108-byte path is refused.
    if (path.size() >= sizeof address.sun_path) return no_answer_errno(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return not_running();
        return no_answer_errno(errno);
    }
    return socket;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a peer that has already
// closed show up as an error return instead of raising SIGPIPE in this process.
std::expected<void, ConnectError> send_request(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = base::retry_interrupted([&] { return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
        if (sent < 0) return no_answer_errno(errno);
        if (sent == 0) return no_answer("failed to write whole buffer");
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    // The end of the stream is the end of the request.
    if (::shutdown(socket, SHUT_WR) != 0) return no_answer_errno(errno);
    return {};
}

// Reads until the daemon closes its end, since the close marks the end of the answer. The buffer
// starts at 8192 bytes and doubles whenever it is full (8192, 16384, 32768, ...). A recv that hits
// the SO_RCVTIMEO limit fails with an errno and becomes no_answer.
std::expected<std::string, ConnectError> receive_answer(int socket) {
    std::string bytes(8192, '\0');
    size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
        ssize_t got = base::retry_interrupted([&] { return ::recv(socket, bytes.data() + filled, bytes.size() - filled, 0); });
        if (got < 0) return no_answer_errno(errno);
        if (got == 0) break;
        filled += static_cast<size_t>(got);
        if (filled > kLargestAnswer) return unreadable("the message is too long");
    }
    // A connection closed without a single byte is no_answer, not unreadable.
    if (filled == 0) return no_answer("it ended without a word");
    // Drops the unused zero padding beyond the bytes received.
    bytes.resize(filled);
    return bytes;
}

}  // namespace

// The detail appears only for no_answer. For unreadable it is dropped, so "not an answer" and "the
// message is too long" both read the same to the user. The final return is reached only for a kind
// outside the enum.
std::string ConnectError::message() const {
    switch (kind) {
    case Kind::not_running:
        return fmt::format("the Memvane daemon is not running; start it with \"{}\"", kStartCommand);
    case Kind::no_answer: return fmt::format("the daemon did not answer: {}", detail);
    case Kind::unreadable: return "the daemon's answer is not understood: install Memvane again";
    }
    return {};
}

// SaveInterval waits 10 s. Configure and ConfigureIfNoCopies wait 930 s when their change turns
// startup off, and 120 s otherwise. The listed create, eject, erase, startup and save kinds wait
// 930 s. Every other request waits 120 s.
std::chrono::seconds receive_timeout(const protocol::Request& request) {
    using namespace protocol::request;
    using std::chrono::seconds;
    constexpr seconds kSlow{930};
    constexpr seconds kUsual{120};
    auto turns_startup_off = [](const protocol::DiskChange& change) { return change.startup == false; };
    return std::visit(
        [&]<class R>(const R& r) -> seconds {
            if constexpr (std::is_same_v<R, SaveInterval>) return seconds{10};
            else if constexpr (std::is_same_v<R, Configure> || std::is_same_v<R, ConfigureIfNoCopies>)
                return turns_startup_off(r.change) ? kSlow : kUsual;
            else if constexpr (std::is_same_v<R, Create> || std::is_same_v<R, Eject> || std::is_same_v<R, Erase> ||
                               std::is_same_v<R, StartupRemove> || std::is_same_v<R, StartupRemoveIfNoCopies> ||
                               std::is_same_v<R, StartupRemoveIfIdle> || std::is_same_v<R, StartupCreate> ||
                               std::is_same_v<R, Save> || std::is_same_v<R, RestoreCopy>)
                return kSlow;
            else return kUsual;
        },
        request);
}

// A refusal fits any request. Any request kind not named in the branches falls to the last one and
// expects answer::Disk, so a new request answered some other way needs its own branch here.
bool can_answer(const protocol::Request& request, const protocol::Answer& answer) {
    using namespace protocol;
    if (std::holds_alternative<answer::Refused>(answer)) return true;
    return std::visit(
        [&]<class R>(const R&) -> bool {
            using namespace protocol::request;
            // Status, History and Copies are qualified with request:: so they cannot be confused
            // with the answer kinds of the same names.
            if constexpr (std::is_same_v<R, request::Status>) return std::holds_alternative<answer::Status>(answer);
            else if constexpr (std::is_same_v<R, request::History>) return std::holds_alternative<answer::History>(answer);
            else if constexpr (std::is_same_v<R, request::Copies>) return std::holds_alternative<answer::Copies>(answer);
            else if constexpr (std::is_same_v<R, Eject> || std::is_same_v<R, StartupRemove> ||
                               std::is_same_v<R, StartupRemoveIfNoCopies> || std::is_same_v<R, StartupRemoveIfIdle> ||
                               std::is_same_v<R, KeepCurrent> || std::is_same_v<R, request::SaveInterval>)
                return std::holds_alternative<answer::Done>(answer);
            else return std::holds_alternative<answer::Disk>(answer);
        },
        request);
}

// The timeout is set before sending, and it bounds each recv rather than the whole exchange. An
// answer that keeps trickling in can therefore take longer in total.
std::expected<protocol::Answer, ConnectError> ask_at(const std::string& path, const protocol::Request& request) {
    base::Fd socket = TRY(connect_to(path));
    // For example, a Save request gives tv_sec 930.
    timeval timeout{.tv_sec = receive_timeout(request).count(), .tv_usec = 0};
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return no_answer_errno(errno);
    TRY(send_request(socket.get(), protocol::write_request(request)));
    std::string bytes = TRY(receive_answer(socket.get()));
    // Closes the connection before decoding, because the bytes are already all in hand.
    socket.reset();
    auto answer = protocol::read_answer(bytes);
    // A decoding failure is reported as unreadable; its detail never reaches the user.
    if (!answer) return unreadable("not an answer");
    return std::move(*answer);
}

std::expected<protocol::Answer, ConnectError> ask(const protocol::Request& request) {
    return ask_at(kDaemonSocket, request);
}

// Three outcomes become failures, in this order: a ConnectError, a Refused answer (reported with
// its problem's message), and an answer of a kind can_answer rejects.
base::Result<protocol::Answer> ask_expecting_at(const std::string& path, const protocol::Request& request) {
    auto answer = ask_at(path, request);
    if (!answer) return base::fail(answer.error().message());
    if (auto* refused = std::get_if<protocol::answer::Refused>(&*answer))
        return base::fail(protocol::message_of(refused->problem));
    if (!can_answer(request, *answer)) return base::fail(ConnectError{ConnectError::Kind::unreadable, {}}.message());
    return std::move(*answer);
}

base::Result<protocol::Answer> ask_expecting(const protocol::Request& request) {
    return ask_expecting_at(kDaemonSocket, request);
}

// The progress line exists for exactly the span of the request, from its construction to stop().
base::Result<protocol::Answer> ask_with_progress_at(const std::string& path, const protocol::Request& request,
                                                    std::string label) {
    Progress progress(std::move(label));
    auto answer = ask_expecting_at(path, request);
    progress.stop();
    return answer;
}

base::Result<protocol::Answer> ask_with_progress(const protocol::Request& request, std::string label) {
    return ask_with_progress_at(kDaemonSocket, request, std::move(label));
}

// answer_as fails with the unreadable message if anything other than answer::Status comes back.
base::Result<protocol::Status> ask_status() {
    auto status = TRY(answer_as<protocol::answer::Status>(ask_expecting(protocol::request::Status{})));
    return std::move(status.status);
}

namespace {

// The components of an absolute path, so that "/a//b/" is "/a/b".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    // Runs to at == size inclusive so the text after the last slash is taken. For "/a//b/" the
    // parts are "", "a", "", "b" and "", leaving {a, b}. "." is dropped but ".." is kept.
    for (size_t at = 0; at <= path.size();) {
        // find returns npos when no slash is left, and min clamps that to the end of the path.
        size_t slash = std::min(path.find('/', at), path.size());
        std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

}  // namespace

// The tries come in order. First, a number that matches exactly one disk's ID wins; a number
// matching no ID or several falls through. Next, a reference starting with "/" is compared with
// mount points component by component. Otherwise the trimmed name is compared without ASCII case,
// so "Work " matches a disk named "work". The path test looks at the reference untrimmed.
std::expected<size_t, protocol::Problem> resolve_disk(const protocol::Status& status, std::string_view reference) {
    const std::vector<protocol::Disk>& disks = status.disks;
    std::string_view trimmed = trim_space(reference);
    if (auto id = parse_count(trimmed)) {
        auto with_id = [&](const protocol::Disk& d) { return d.id == *id; };
        // The distance from begin() is the disk's index.
        if (std::ranges::count_if(disks, with_id) == 1) return std::ranges::find_if(disks, with_id) - disks.begin();
    }
    std::vector<size_t> found;
    if (reference.starts_with("/")) {
        auto wanted = components(reference);
        for (size_t i = 0; i < disks.size(); ++i)
            if (components(disks[i].mount_point) == wanted) found.push_back(i);
    } else {
        std::string name = base::ascii_lowered(trimmed);
        for (size_t i = 0; i < disks.size(); ++i)
            if (base::ascii_lowered(trim_space(disks[i].name)) == name) found.push_back(i);
        // The caller's own disks first: another user's disk of the same
        // name counts only when the caller has none.
        if (std::ranges::any_of(found, [&](size_t i) { return disks[i].owner == status.you; }))
            std::erase_if(found, [&](size_t i) { return disks[i].owner != status.you; });
    }
    // Both failures carry the reference exactly as typed.
    if (found.size() == 1) return found.front();
    if (found.empty()) return std::unexpected(protocol::problem::NoDisk{std::string(reference)});
    return std::unexpected(protocol::problem::Ambiguous{std::string(reference)});
}

base::Result<FoundDisk> find_status_disk(std::string_view reference) {
    protocol::Status status = TRY(ask_status());
    auto index = resolve_disk(status, reference);
    if (!index) return base::fail(protocol::message_of(index.error()));
    // The disk is copied out by index before status is moved into the result.
    protocol::Disk disk = status.disks[*index];
    return FoundDisk{std::move(status), std::move(disk)};
}

}  // namespace cli
