// The least a Unix-socket server can do per request, as the floor the
// daemon's round trip is measured against (bench/run-all): one thread
// accepts, reads the request to its end, writes a fixed answer and closes.
//   bench_minimal_server <socket path> <file holding the answer>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/sys.h"

int main(int argc, char** argv) {
    if (argc != 3) return fmt::print(stderr, "usage: {} <socket path> <answer file>\n", argv[0]), 2;
    auto answer = base::sys::read_file(argv[2]);
    if (!answer) return fmt::print(stderr, "{}: {}\n", argv[2], answer.error().message), 1;
    base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = argv[1];
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener.get(), 4096) < 0)
        return std::perror("listen"), 1;
    char buffer[65536];
    while (true) {
        base::Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        while (::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
        }
        ::send(connection.get(), answer->data(), answer->size(), MSG_NOSIGNAL);
    }
}
