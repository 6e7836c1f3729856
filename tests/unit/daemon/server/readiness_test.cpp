/*
 * Checks send_ready, which takes a notify socket name where a leading "@" means the abstract
 * namespace: a datagram sent to a bound abstract socket arrives as the seven bytes READY=1, while
 * names too long for sun_path or a path with no socket behind it fail.
 */
#include "daemon/server/readiness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fd.h"

namespace {

// A datagram socket bound to an abstract name, as systemd listens.
base::Fd listen_abstract(const std::string& name) {
    base::Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks an abstract name; the name follows it
    // without a terminator.
    name.copy(address.sun_path + 1, name.size());
    // Abstract names carry no terminator, so the length alone marks where the name ends: the
    // offset of sun_path, the zero byte and the name's bytes.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    return socket;
}

TEST(Readiness, ReachesAnAbstractSocket) {
    // The process ID in the name keeps test runs at the same time from binding the same abstract
    // name.
    std::string name = fmt::format("volimo-test-ready-{}", ::getpid());
    auto listener = listen_abstract(name);
    auto sent = volimod::send_ready("@" + name);
    ASSERT_TRUE(sent) << sent.error().message;
    char buffer[64];
    ssize_t got = ::recv(listener.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_EQ(got, 7);
    EXPECT_EQ(std::string(buffer, 7), "READY=1");
}

TEST(Readiness, NamesThatDoNotFitFail) {
    // 108 name bytes after the leading zero overrun the 108-byte sun_path; 107 bytes after "/"
    // leave no room for the terminator.
    EXPECT_FALSE(volimod::send_ready("@" + std::string(108, 'a')));
    EXPECT_FALSE(volimod::send_ready("/" + std::string(107, 'a')));
    EXPECT_FALSE(volimod::send_ready("/nonexistent/volimo-notify"));
}

}  // namespace
