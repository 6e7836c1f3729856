// Programs holding a disk through a Unix socket bound to a file on it, as a
// user meets them: a listener in the daemon's own network namespace, in a
// network namespace the user made (unshare -rn), and in one made by root, as
// systemd makes for a service with PrivateNetwork=yes. An eject without
// --force must name each of them and leave the disk where it is.
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::disk_of;
using e2e::root;
using e2e::vtest1;

constexpr uint64_t kMiB = 1048576;

// The listener: binds a socket at argv[1], tells argv[2] that it listens and
// stays until argv[3] exists. Its process is named "listener".
constexpr const char* kListenerCode = R"(
import ctypes, os, socket, sys, time
ctypes.CDLL(None).prctl(15, b'listener', 0, 0, 0)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(1)
open(sys.argv[2], 'w').close()
while not os.path.exists(sys.argv[3]): time.sleep(0.05)
)";

// A listener run as `user` through `prefix` (a way into another network
// namespace, or nothing), until the object ends.
class Listener {
public:
    Listener(const e2e::User& user, std::vector<std::string> prefix, const std::string& socket_path)
        : ready_("/tmp/listener-ready"), end_("/tmp/listener-end") {
        ::unlink(ready_.c_str());
        ::unlink(end_.c_str());
        std::vector<std::string> argv = std::move(prefix);
        for (std::string word : {std::string("/usr/bin/python3"), std::string("-c"), std::string(kListenerCode),
                                 socket_path, ready_, end_})
            argv.push_back(std::move(word));
        thread_ = std::thread([this, user, argv] { run_ = e2e::run_as(user, argv); });
    }
    ~Listener() {
        e2e::write_file(end_, "");
        thread_.join();
        EXPECT_EQ(run_.status, 0) << run_.err;
    }
    bool listening() {
        return e2e::wait_until([&] { return e2e::read_file(ready_).has_value(); }, std::chrono::seconds(60));
    }

private:
    std::string ready_, end_;
    std::thread thread_;
    e2e::Run run_;
};

class Holders : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
    void TearDown() override { e2e::remove_every_disk(); }

    std::string make_disk() {
        DiskSpec spec;
        spec.name = "Sockets";
        spec.size = 8 * kMiB;
        spec.access = Access::me;
        return disk_of(e2e::ask(vtest1, request::Create{spec, false, false})).mount_point;
    }

    // `volimo eject Sockets` as the user refuses, names the listener, and
    // the disk stays.
    void eject_names_the_listener(const std::string& mount_point) {
        e2e::Run run = e2e::volimo(vtest1, {"eject", "Sockets"});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find("programs have files open on it (listener)"), std::string::npos) << run.err;
        EXPECT_FALSE(e2e::mounts_at(mount_point).empty());
    }
};

TEST_F(Holders, ASocketInTheDaemonsNetworkNamespaceIsNamed) {
    std::string disk = make_disk();
    Listener listener(vtest1, {}, disk + "/own.sock");
    ASSERT_TRUE(listener.listening());
    eject_names_the_listener(disk);
}

// A user's own network namespace, owned by a user namespace of the user; the
// socket's name is made to look like the end of one line of the kernel's
// socket table and the start of another.
TEST_F(Holders, ASocketInTheUsersOwnNetworkNamespaceIsNamed) {
    std::string disk = make_disk();
    Listener listener(vtest1, {"/usr/bin/unshare", "--user", "--map-root-user", "--net"},
                      disk + "/a b (deleted)\n0: 2 0 10000 1 1 1 x");
    ASSERT_TRUE(listener.listening());
    eject_names_the_listener(disk);
}

// As a service with PrivateNetwork=yes: a network namespace made by root.
TEST_F(Holders, ASocketInANetworkNamespaceOfRootsIsNamed) {
    std::string disk = make_disk();
    Listener listener(root, {"/usr/bin/unshare", "--net"}, disk + "/service.sock");
    ASSERT_TRUE(listener.listening());
    eject_names_the_listener(disk);
}

}  // namespace

E2E_MAIN()
