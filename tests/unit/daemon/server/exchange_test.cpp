/*
 * Exercises the daemon's side of a request and its answer over a connected Unix socket pair:
 * read_request_bytes at its size limit and on an empty stream, receive_request with a deadline
 * that passes, and send_answer to a peer that reads and one that is gone. The client writes from a
 * thread of its own, since a large request can fill the socket buffer before the daemon side
 * reads.
 */
#include "daemon/server/exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "base/fd.h"
#include "base/sys.h"

namespace {

using std::chrono::steady_clock;

struct Pair {
    base::Fd daemon_side;
    base::Fd client_side;
};

Pair connected() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {base::Fd(fds[0]), base::Fd(fds[1])};
}

// The client's side: the request whole (from a thread, as it may exceed the
// socket's buffer), then the end of the write direction.
std::thread send_request(int client, std::string bytes) {
    return std::thread([client, bytes = std::move(bytes)] {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL keeps a send to a closed daemon side from raising SIGPIPE; a failed or
            // zero send ends the loop and still shuts the write direction.
            ssize_t r = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (r <= 0) break;
            sent += static_cast<size_t>(r);
        }
        ::shutdown(client, SHUT_WR);
    });
}

base::Result<std::string> read_bytes(size_t size) {
    auto pair = connected();
    std::string status = R"({"version":1,"request":"status"})";
    // The status request is padded with spaces to exactly size bytes, so size must be at least the
    // length of the status text.
    std::string bytes = status + std::string(size - status.size(), ' ');
    auto client = send_request(pair.client_side.get(), bytes);
    auto read = volimod::read_request_bytes(pair.daemon_side.get(), steady_clock::now() + std::chrono::seconds(10));
    // Closing the daemon side before the join makes a client still blocked on sending the
    // over-long tail fail its send and end its loop.
    pair.daemon_side.reset();
    client.join();
    return read;
}

TEST(Exchange, TheLargestRequestIsRead) {
    // 65536 bytes is the largest size read whole; the next test shows 65537 is refused.
    auto read = read_bytes(65536);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->size(), 65536u);
}

TEST(Exchange, OneByteMoreIsTooLong) {
    auto read = read_bytes(65537);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "the message is too long");
    EXPECT_EQ(read_bytes(200000).error().message, "the message is too long");
}

TEST(Exchange, NothingIsAnEmptyRequest) {
    auto pair = connected();
    ::shutdown(pair.client_side.get(), SHUT_WR);
    auto read = volimod::read_request_bytes(pair.daemon_side.get(), steady_clock::now() + std::chrono::seconds(10));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "it ended without a word");
}

TEST(Exchange, APassedDeadlineIsARefusal) {
    auto pair = connected();
    ASSERT_TRUE(base::sys::write_all(pair.client_side.get(), "{"));  // and never ends
    // The lone "{" is followed neither by more bytes nor by end of stream, so only the 50 ms
    // deadline ends the read, and it fails as a BadRequest problem.
    auto request = volimod::receive_request(pair.daemon_side.get(), steady_clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), protocol::Problem(protocol::problem::BadRequest{}));
}

TEST(Exchange, AnswersReachTheClient) {
    auto pair = connected();
    volimod::send_answer(pair.daemon_side.get(), protocol::answer::Done{});
    // Closing the daemon side lets read_all on the client reach end of stream.
    pair.daemon_side.reset();
    auto answer = base::sys::read_all(pair.client_side.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"version":1,"answer":"done"})");
}

TEST(Exchange, AnAnswerToAClientGoneIsDropped) {
    auto pair = connected();
    pair.client_side.reset();
    volimod::send_answer(pair.daemon_side.get(), protocol::answer::Done{});  // no SIGPIPE, no failure
}

}  // namespace
