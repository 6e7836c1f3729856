#include "daemon/server/exchange.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/retry.h"

namespace volimod {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

base::Result<void> set_timeout(int connection, int option, microseconds time) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(time.count() / 1000000);
    value.tv_usec = static_cast<suseconds_t>(time.count() % 1000000);
    if (::setsockopt(connection, SOL_SOCKET, option, &value, sizeof value) < 0) return base::fail_errno();
    return {};
}

}  // namespace

base::Result<std::string> read_request_bytes(int connection, Deadline deadline) {
    // Most requests are short: the buffer grows only for those that are not.
    std::string bytes;
    bytes.resize(4096);
    size_t have = 0;
    while (true) {
        if (have == bytes.size()) {
            if (have > kLargestRequest) break;
            bytes.resize(std::min(bytes.size() * 2, kLargestRequest + 1));
        }
        // What has arrived already is taken without waiting; only a wait
        // needs the time left set on the socket.
        ssize_t got = ::recv(connection, bytes.data() + have, bytes.size() - have, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A time-out of zero would mean no time-out at all.
            auto left = duration_cast<microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(base::Error::system(ETIMEDOUT));
            TRY(set_timeout(connection, SO_RCVTIMEO, left));
            got = ::recv(connection, bytes.data() + have, bytes.size() - have, 0);
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::fail_errno();
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    if (have > kLargestRequest) return base::fail("the message is too long");
    if (have == 0) return base::fail("it ended without a word");
    return bytes;
}

std::expected<protocol::Request, protocol::Problem> receive_request(int connection, Deadline deadline) {
    auto bytes = read_request_bytes(connection, deadline);
    if (!bytes) return std::unexpected(protocol::problem::BadRequest{});
    return protocol::read_request(*bytes);
}

void send_answer(int connection, const protocol::Answer& answer) {
    std::string text = protocol::write_answer(answer);
    // An answer the socket's buffer takes whole goes at once; only one that
    // must wait for the client to read needs the time limit set.
    bool limited = false;
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t r = base::retry_interrupted([&] {
            return ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | (limited ? 0 : MSG_DONTWAIT));
        });
        if (r < 0 && !limited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!set_timeout(connection, SO_SNDTIMEO, kAnswerSendTime)) return;
            limited = true;
            continue;
        }
        if (r < 0) return;
        sent += static_cast<size_t>(r);
    }
}

}  // namespace volimod
