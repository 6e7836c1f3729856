#include "daemon/server/server.h"

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/retry.h"
#include "base/sys.h"
#include "daemon/disks/late_close.h"
#include "daemon/server/dispatch.h"
#include "daemon/server/exchange.h"

namespace volimod {

namespace {

base::Result<void> remove_stale_socket(const std::string& path) {
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) return base::fail_errno();
    return {};
}

base::Result<void> bind_to(int socket, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::unexpected(base::Error::system(ENAMETOOLONG));
    path.copy(address.sun_path, path.size());
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) return base::fail_errno();
    return {};
}

base::Result<void> open_to_all(const std::string& path) {
    if (base::retry_interrupted([&] { return ::chmod(path.c_str(), 0666); }) < 0) return base::fail_errno();
    return {};
}

// The caller's user ID, or nothing for a peer that cannot be identified
// (process ID 0: outside the daemon's process namespace).
std::optional<uint32_t> caller_of(int connection) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0) return std::nullopt;
    if (length != sizeof credentials || credentials.pid == 0) return std::nullopt;
    return credentials.uid;
}

// Closing a Unix socket with unread bytes resets the peer, which would then
// see "connection reset" instead of the empty answer that tells it it was
// turned away. The request already sent is read and dropped first.
void close_unanswered(base::Fd connection) {
    char buffer[4096];
    size_t dropped = 0;
    while (dropped <= kLargestRequest) {
        ssize_t got = base::retry_interrupted([&] { return ::recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
        if (got <= 0) break;
        dropped += static_cast<size_t>(got);
    }
}

void serve_connection(Daemon& daemon, int connection, uint32_t caller, Deadline deadline) {
    auto request = receive_request(connection, deadline);
    protocol::Answer answer = request ? dispatch(daemon, caller, *request)
                                      : protocol::answer::Refused{std::move(request).error()};
    send_answer(connection, answer);
}

// Takes a count for the caller and serves the connection; over a limit, the
// connection is closed unanswered.
void serve_one(Daemon& daemon, base::Fd connection) {
    auto deadline = std::chrono::steady_clock::now() + kRequestTime;
    auto caller = caller_of(connection.get());
    if (!caller || !daemon.connections.enter(*caller)) return close_unanswered(std::move(connection));
    serve_connection(daemon, connection.get(), *caller, deadline);
    // The count goes back once the answer is out and before the close, so a
    // client that connects again as soon as it has its answer is never
    // turned away as one too many.
    daemon.connections.leave(*caller);
    connection.reset();
    close_late_handles();
}

}  // namespace

base::Result<base::Fd> open_listener(const std::string& folder, const std::string& path) {
    TRY(base::sys::make_dirs(folder, 0777));
    TRY(remove_stale_socket(path));
    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return base::fail_errno();
    TRY(bind_to(socket.get(), path));
    // -1 asks for the largest backlog; the kernel clamps it.
    if (::listen(socket.get(), -1) < 0) return base::fail_errno();
    TRY(open_to_all(path));
    return socket;
}

void serve(Daemon& daemon, int listener) {
    daemon.acceptors.run(listener, [&daemon](base::Fd connection) { serve_one(daemon, std::move(connection)); });
}

}  // namespace volimod
