/*
 * Sends systemd the "READY=1" datagram. address_of turns NOTIFY_SOCKET's text into a Unix socket
 * address and its length. send_ready sends the message from a fresh datagram socket, and
 * notify_ready reads the environment and only logs a failure.
 */
#include "daemon/server/readiness.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/retry.h"

namespace volimod {

namespace {

constexpr std::string_view kReadyMessage = "READY=1";

// The address and its length; an abstract name's "@" becomes a NUL byte.
base::Result<std::pair<sockaddr_un, socklen_t>> address_of(std::string_view text) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bool abstract = text.starts_with('@');
    // A path needs room for its final NUL; an abstract name's "@" takes the leading NUL's place.
    size_t room = abstract ? sizeof address.sun_path : sizeof address.sun_path - 1;
    if (text.size() > room) return std::unexpected(base::Error::system(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.data(), text.size());
    if (abstract) address.sun_path[0] = '\0';
    // The length counts exactly the bytes used: "/run/n" gives the offset plus 7 with its NUL,
    // while "@n" gives the offset plus 2, since a trailing NUL would become part of an abstract
    // name.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
    return std::pair{address, length};
}

}  // namespace

base::Result<void> send_ready(std::string_view text) {
    auto [address, length] = TRY(address_of(text));
    // A new socket is opened for each send and closed when socket goes out of scope.
    base::Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return base::fail_errno();
    ssize_t sent = base::retry_interrupted([&] {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, so it is reported as an error
        // instead.
        return ::sendto(socket.get(), kReadyMessage.data(), kReadyMessage.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    });
    if (sent < 0) return base::fail_errno();
    return {};
}

void notify_ready() {
    const char* address = std::getenv("NOTIFY_SOCKET");
    // With the variable unset, nothing is sent and nothing is logged.
    if (address == nullptr) return;
    if (auto sent = send_ready(address); !sent)
        base::log_warning("systemd was not told the daemon is ready: {}", sent.error().message);
}

}  // namespace volimod
