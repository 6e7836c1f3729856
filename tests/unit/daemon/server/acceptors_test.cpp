/*
 * Checks that Acceptors hands every accepted connection to a handler at once, however many are
 * open. Each handler blocks on a shared Gate until every connection of the round has arrived,
 * counts itself in met only if that happened within ten seconds, then writes one byte back. The
 * client connects the whole round before reading anything, so a connection left waiting behind a
 * busy handler would make the gate time out and met fall short of the round's size.
 */
#include "daemon/server/acceptors.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace volimod {
namespace {

// Connections whose serving waits for all the others: each must get a thread
// of its own at once, never a place in a queue behind a busy thread.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int all = 0;

    // Returns false when ten seconds pass before all have arrived; notifying on every arrival
    // wakes the earlier waiters to check the count again.
    bool arrive_and_wait() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= all; });
    }
};

base::Fd listen_at(const std::string& path) {
    base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is copied without a terminator; the zeroed sockaddr_un keeps it terminated as long
    // as it is shorter than sun_path.
    path.copy(address.sun_path, path.size());
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A backlog of 128 leaves room for the largest round of 64 connects, made before any read.
    EXPECT_EQ(::listen(listener.get(), 128), 0);
    return listener;
}

base::Fd connect_to(const std::string& path) {
    base::Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return client;
}

TEST(Acceptors, EveryConnectionIsServedAtOnceWhateverTheOthersDo) {
    char folder[] = "/tmp/acceptors-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/socket";
    base::Fd listener = listen_at(path);

    // Never freed, as in the daemon: its threads wait in accept for good.
    auto* gate = new Gate;
    auto* met = new std::atomic<int>(0);
    auto* acceptors = new Acceptors;
    // Only the descriptor number is captured; the Fd object stays with the test and keeps the
    // listener open.
    std::thread([acceptors, gate, met, fd = listener.get()] {
        acceptors->run(fd, [gate, met](base::Fd connection) {
            if (gate->arrive_and_wait()) ++*met;
            char byte = 'x';
            (void)::write(connection.get(), &byte, 1);
        });
    }).detach();

    struct Case {
        int rounds;
        int at_once;
    };
    for (Case c : {Case{1, 1}, Case{3, 8}, Case{2, 64}}) {
        SCOPED_TRACE(testing::Message() << c.rounds << " rounds of " << c.at_once);
        for (int round = 0; round < c.rounds; ++round) {
            {
                // Reset under the gate's mutex, which the handler threads take, so no handler
                // reads half-set values.
                std::lock_guard lock(gate->mutex);
                gate->arrived = 0;
                gate->all = c.at_once;
            }
            *met = 0;
            std::vector<base::Fd> clients;
            // All connects happen before any read, so all at_once handlers must be running
            // together for any of them to pass the gate.
            for (int i = 0; i < c.at_once; ++i) clients.push_back(connect_to(path));
            for (base::Fd& client : clients) {
                char byte = 0;
                ASSERT_EQ(::read(client.get(), &byte, 1), 1);
            }
            // Each handler bumps met before writing its byte, so once every byte is read all
            // increments have landed.
            EXPECT_EQ(*met, c.at_once);
        }
    }
    ::unlink(path.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace volimod
