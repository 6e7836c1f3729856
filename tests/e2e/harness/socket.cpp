// Talking to the daemon's socket as a given user. SO_PEERCRED records the
// credentials of the process that connected, so a child of the user's makes
// the connection and hands the descriptor back over a socket pair.
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/harness/process.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// In the child: connect, then send the descriptor, or the error number alone.
[[noreturn]] void connect_and_hand_over(int channel, const sockaddr_un& address) {
    // The error number always travels as the message's data, since a descriptor passed with
    // SCM_RIGHTS needs at least one byte beside it. The descriptor is attached only when the
    // connect succeeded.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = 0;
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        err = errno;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&err, sizeof err};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (err == 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ::_exit(::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 ? 1 : 0);
}

}  // namespace

Connection::Connection(const User& user, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep room for the terminating zero, which the zeroed address supplies.
    if (path.size() >= sizeof address.sun_path) {
        error_ = ENAMETOOLONG;
        return;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error_ = errno;
        return;
    }
    base::Fd ours(pair[0]), theirs(pair[1]);
    // Groups are looked up before the fork, so the child only switches credentials, connects and
    // sends.
    std::vector<gid_t> groups = groups_of(user);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        error_ = errno;
        return;
    }
    // The child never gets past this block: become either exits or leaves it running as the user,
    // and connect_and_hand_over ends with _exit.
    if (pid == 0) {
        become(user, groups, parent);
        connect_and_hand_over(theirs.get(), address);
    }
    theirs.reset();
    int err = EPROTO;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&err, sizeof err};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    // MSG_CMSG_CLOEXEC keeps the received descriptor out of programs later started by run_as.
    // recvmsg returns 0 when the child exits without sending, since the parent closed its copy of
    // the child's end.
    while ((n = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {}
    // Reaping the child leaves no zombie; its exit code is not needed, since the message carries
    // the outcome.
    int status = 0;
    ::waitpid(pid, &status, 0);
    cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header && header->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        fd_ = base::Fd(fd);
    } else {
        // Without a descriptor, the child's error number is kept. If no message came at all, for
        // example because the child exited with 126 while switching user, the error is EPROTO.
        error_ = n > 0 ? err : EPROTO;
    }
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that
// would end the test process.
bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Only writing is shut, so the daemon sees end of file on the request while the answer can still
// be read.
void Connection::shut() { ::shutdown(fd_.get(), SHUT_WR); }

Reply Connection::read(std::chrono::milliseconds limit) {
    Reply reply;
    auto deadline = Clock::now() + limit;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            reply.error = EAGAIN;
            return reply;
        }
        pollfd fd{fd_.get(), POLLIN, 0};
        // A poll that times out falls through to recv, which returns EAGAIN under MSG_DONTWAIT.
        // The next pass then finds no time left and reports EAGAIN, keeping whatever bytes
        // arrived.
        if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
            reply.error = errno;
            return reply;
        }
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // End of stream: the reply is complete, with error 0.
        if (n == 0) return reply;
        if (n > 0) {
            reply.bytes.append(buffer, static_cast<size_t>(n));
        } else if (errno != EAGAIN && errno != EINTR) {
            reply.error = errno;
            return reply;
        }
    }
}

Reply raw_exchange(const User& user, std::string_view request, bool shut,
               std::chrono::milliseconds limit) {
    Connection connection(user);
    if (!connection.valid()) return Reply{"", connection.error()};
    // A failed send still reads: the daemon may have answered before it
    // closed (a request past the size limit).
    bool sent = connection.send(request);
    if (shut) connection.shut();
    Reply reply = connection.read(limit);
    // The send's error is reported only when the read brought nothing, so a daemon that answered
    // and then closed still yields its answer with no error.
    if (!sent && reply.error == 0 && reply.bytes.empty()) reply.error = connection.error();
    return reply;
}

protocol::Answer ask(const User& user, const protocol::Request& request) {
    // Each failure is both a test failure and a Refused answer with a Failed problem, so callers
    // can go on with a value of the usual type.
    auto refusal = [](std::string reason) -> protocol::Answer {
        ADD_FAILURE() << reason;
        return protocol::answer::Refused{protocol::problem::Failed{std::move(reason)}};
    };
    Reply reply = raw_exchange(user, protocol::write_request(request));
    if (reply.bytes.empty())
        return refusal(fmt::format("no answer to \"{}\" as {} (error {})", protocol::kind_of(request),
                                   user.name, reply.error));
    auto answer = protocol::read_answer(reply.bytes);
    // read_answer gives an empty optional for bytes that do not parse; the raw bytes go into the
    // failure message.
    if (!answer) return refusal(fmt::format("the answer does not read: {}", reply.bytes));
    return *answer;
}

protocol::Status status_of(const User& user) {
    protocol::Answer answer = ask(user, protocol::request::Status{});
    // Any other answer, a refusal included, is a failure and yields a default-constructed Status.
    if (auto* status = std::get_if<protocol::answer::Status>(&answer)) return status->status;
    ADD_FAILURE() << "\"status\" as " << user.name << " was answered \"" << protocol::kind_of(answer)
                  << "\"";
    return {};
}

std::string code_of_answer(const protocol::Answer& answer) {
    if (auto* refused = std::get_if<protocol::answer::Refused>(&answer))
        return std::string(protocol::code_of(refused->problem));
    return std::string(protocol::kind_of(answer));
}

std::string message_of_answer(const protocol::Answer& answer) {
    if (auto* refused = std::get_if<protocol::answer::Refused>(&answer)) return protocol::message_of(refused->problem);
    return "";
}

protocol::Disk disk_of(const protocol::Answer& answer) {
    auto* disk = std::get_if<protocol::answer::Disk>(&answer);
    EXPECT_NE(disk, nullptr) << code_of_answer(answer) << ": " << message_of_answer(answer);
    // A default Disk on a mismatch lets the test continue after EXPECT_NE has recorded the failure
    // with the code and message.
    return disk ? disk->disk : protocol::Disk{};
}

}  // namespace e2e
