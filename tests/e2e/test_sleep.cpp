// The sleep hook end to end: the daemon on a private system bus with a logind
// stand-in holds a delay inhibitor while the machine is awake, saves the kept
// disks when logind says the machine is about to sleep, then lets sleep go on.
#include <array>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"
#include "tests/support/logind_standin.h"

namespace {

using namespace protocol;
using e2e::vtest1;
using e2e::vtest2;
using logind_test::LogindStandIn;
using logind_test::PrivateBus;

// The saved copies, of the disk with `key` when one is given.
size_t saved_copies(std::string_view key = "") {
    size_t count = 0;
    if (DIR* dir = ::opendir("/var/lib/volimo/saved")) {
        while (dirent* entry = ::readdir(dir))
            if (std::string_view(entry->d_name).ends_with(".tar") && std::string_view(entry->d_name).starts_with(key))
                ++count;
        ::closedir(dir);
    }
    return count;
}

TEST(Sleep, KeptDisksAreSavedBeforeSleepAndTheInhibitorFollowsTheMachine) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    e2e::DaemonOptions options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    ASSERT_TRUE(e2e::volimod().restart(options));
    ASSERT_TRUE(e2e::wait_until([&] { return logind.inhibitors_given() == 1; }));

    DiskSpec spec;
    spec.name = "Sleepy";
    spec.size = 16 * 1048576;
    spec.keep_files = true;
    Answer made = e2e::ask(vtest1, request::Create{spec, true, false});
    auto* disk = std::get_if<answer::Disk>(&made);
    ASSERT_NE(disk, nullptr);
    auto run = e2e::run_as(vtest1, {"/bin/sh", "-c", fmt::format("echo zzz > '{}/file'", disk->disk.mount_point)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(saved_copies(), 0u);

    // A save in the same clock tick as the write would count the file as
    // changed once more; the check without changes below needs it past.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(e2e::wait_until([&] { return saved_copies() == 1 && logind.released(0); }));

    logind.prepare_for_sleep(false);
    ASSERT_TRUE(e2e::wait_until([&] { return logind.inhibitors_given() == 2; }));
    EXPECT_FALSE(logind.released(1));

    // Nothing changed: the disk is not written again, and sleep goes on.
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(e2e::wait_until([&] { return logind.released(1); }));
    EXPECT_EQ(saved_copies(), 1u);

    // A second signal in a row saves again (the file changed meanwhile), with
    // no inhibitor left to let go and none taken.
    run = e2e::run_as(vtest1, {"/bin/sh", "-c", fmt::format("echo more >> '{}/file'", disk->disk.mount_point)});
    ASSERT_EQ(run.status, 0) << run.err;
    logind.prepare_for_sleep(true);
    EXPECT_TRUE(e2e::wait_until([&] { return saved_copies() == 2; }));
    EXPECT_EQ(logind.inhibitors_given(), 2u);
    EXPECT_EQ(e2e::status_of(vtest1).disks.size(), 1u);

    // The daemon must not outlive the bus it was told about, so the next
    // suite start is a clean one; stopping it now also ends the watcher.
    EXPECT_EQ(e2e::volimod().stop(SIGTERM), 0);
}

// The unique name on the bus of the connection that process `pid` made.
std::string unique_name_of(const std::string& address, pid_t pid) {
    sd_bus* bus = nullptr;
    std::string found;
    if (sd_bus_new(&bus) < 0) return found;
    char** names = nullptr;
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0 && sd_bus_list_names(bus, &names, nullptr) >= 0) {
        for (char** name = names; *name; ++name) {
            sd_bus_message* reply = nullptr;
            uint32_t owner_pid = 0;
            if ((*name)[0] == ':' &&
                sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", nullptr, &reply, "s", *name) >= 0 &&
                sd_bus_message_read(reply, "u", &owner_pid) >= 0 && owner_pid == static_cast<uint32_t>(pid))
                found = *name;
            sd_bus_message_unref(reply);
        }
    }
    for (char** name = names; names && *name; ++name) ::free(*name);
    ::free(names);
    sd_bus_flush_close_unref(bus);
    return found;
}

// As `user`, on the bus at `address`: PrepareForSleep true with logind's path
// and interface, sent to `daemon` alone `times` times and then to everyone;
// then a ping of `daemon`, which answers only once it has handled what came
// before it from this connection. The child's exit status; 0 when every
// step went through.
int forge_prepare_for_sleep(const e2e::User& user, const std::string& address, const std::string& daemon,
                            int times = 1) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(10);
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
            ::_exit(11);
        std::vector<const char*> to_each(static_cast<size_t>(times), daemon.c_str());
        to_each.push_back(nullptr);
        for (const char* to : to_each) {
            // Kept flowing, so that what waits in this process stays small.
            if (sd_bus_flush(bus) < 0) ::_exit(14);
            sd_bus_message* signal = nullptr;
            if (sd_bus_message_new_signal(bus, &signal, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          "PrepareForSleep") < 0 ||
                (to && sd_bus_message_set_destination(signal, to) < 0) ||
                sd_bus_message_append(signal, "b", 1) < 0 || sd_bus_send(bus, signal, nullptr) < 0)
                ::_exit(12);
            sd_bus_message_unref(signal);
        }
        sd_bus_message* ping = nullptr;
        if (sd_bus_message_new_method_call(bus, &ping, daemon.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping") <
                0 ||
            sd_bus_call(bus, ping, 60'000'000, nullptr, nullptr) < 0)
            ::_exit(13);
        sd_bus_message_unref(ping);
        sd_bus_flush_close_unref(bus);
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Only logind may say that the machine goes to sleep: a user who sends the
// signal in its name neither makes the daemon save (rotating earlier copies
// away) nor makes it drop the inhibitor that holds sleep off.
TEST(Sleep, AnOrdinaryUserCannotForgePrepareForSleep) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    // The bus's folder is the test's own: users may reach its socket.
    const std::string socket = bus.address().substr(std::string_view("unix:path=").size());
    ASSERT_EQ(::chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
    e2e::DaemonOptions options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    ASSERT_TRUE(e2e::volimod().restart(options));
    ASSERT_TRUE(e2e::wait_until([&] { return logind.inhibitors_given() == 1; }));

    DiskSpec spec;
    spec.name = "Forged";
    spec.size = 16 * 1048576;
    spec.keep_files = true;
    Disk disk = e2e::disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
    auto run = e2e::run_as(vtest1, {"/bin/sh", "-c", fmt::format("echo zzz > '{}/file'", disk.mount_point)});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::string daemon = unique_name_of(bus.address(), e2e::volimod().pid());
    ASSERT_FALSE(daemon.empty());
    EXPECT_EQ(forge_prepare_for_sleep(vtest2, bus.address(), daemon), 0);
    EXPECT_EQ(saved_copies(disk.key), 0u);
    EXPECT_FALSE(logind.released(0));

    // logind itself is still heard.
    logind.prepare_for_sleep(true);
    EXPECT_TRUE(e2e::wait_until([&] { return saved_copies(disk.key) == 1 && logind.released(0); }));

    e2e::ask(vtest1, request::StartupRemove{DiskRef{disk.id}, std::nullopt});
    EXPECT_EQ(e2e::volimod().stop(SIGTERM), 0);
}

// Counts the method calls that the connection `sender` makes to the bus
// itself, from the moment it is made: a monitor on the bus at `address`.
class BusCallCounter {
public:
    BusCallCounter(const std::string& address, const std::string& sender) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        sd_bus_set_monitor(bus_, 1);
        sd_bus_message* become = nullptr;
        std::string rule = fmt::format("type='method_call',sender='{}',destination='org.freedesktop.DBus'", sender);
        ok_ = sd_bus_start(bus_) >= 0 &&
              sd_bus_message_new_method_call(bus_, &become, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.Monitoring", "BecomeMonitor") >= 0 &&
              sd_bus_message_append_strv(become, std::array<char*, 2>{rule.data(), nullptr}.data()) >= 0 &&
              sd_bus_message_append(become, "u", 0u) >= 0 && sd_bus_call(bus_, become, 0, nullptr, nullptr) >= 0;
        sd_bus_message_unref(become);
        thread_ = std::thread([this] { loop(); });
    }
    ~BusCallCounter() {
        stopping_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }
    size_t calls() const { return calls_; }

private:
    void loop() {
        while (ok_ && !stopping_) {
            sd_bus_message* message = nullptr;
            int r = sd_bus_process(bus_, &message);
            uint8_t type = 0;
            if (message && sd_bus_message_get_type(message, &type) >= 0 && type == SD_BUS_MESSAGE_METHOD_CALL)
                ++calls_;
            sd_bus_message_unref(message);
            if (r < 0) break;
            if (r == 0) sd_bus_wait(bus_, 20000);
        }
    }

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> calls_{0};
    std::thread thread_;
};

// The daemon's resident memory, in bytes.
uint64_t resident_memory(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A user who floods the daemon with forged signals costs it no question to
// the bus for each: they are dropped as they come, the daemon does not fall
// behind nor hold them in memory, and logind's own signal after them is
// still heard.
TEST(Sleep, AFloodOfForgedSignalsIsDroppedAsItComes) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    const std::string socket = bus.address().substr(std::string_view("unix:path=").size());
    ASSERT_EQ(::chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
    e2e::DaemonOptions options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    ASSERT_TRUE(e2e::volimod().restart(options));
    ASSERT_TRUE(e2e::wait_until([&] { return logind.inhibitors_given() == 1; }));

    DiskSpec spec;
    spec.name = "Flooded";
    spec.size = 16 * 1048576;
    spec.keep_files = true;
    Disk disk = e2e::disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
    auto run = e2e::run_as(vtest1, {"/bin/sh", "-c", fmt::format("echo zzz > '{}/file'", disk.mount_point)});
    ASSERT_EQ(run.status, 0) << run.err;

    const std::string daemon = unique_name_of(bus.address(), e2e::volimod().pid());
    ASSERT_FALSE(daemon.empty());
    BusCallCounter counter(bus.address(), daemon);
    ASSERT_TRUE(counter.ok());
    uint64_t before = resident_memory(e2e::volimod().pid());
    EXPECT_EQ(forge_prepare_for_sleep(vtest2, bus.address(), daemon, 50000), 0);
    uint64_t after = resident_memory(e2e::volimod().pid());
    EXPECT_EQ(counter.calls(), 0u);
    // Nothing of the flood waits in the daemon: it reads one message at a time.
    EXPECT_LT(after, before + 16 * 1048576);
    EXPECT_EQ(saved_copies(disk.key), 0u);
    EXPECT_FALSE(logind.released(0));
    std::printf("daemon's resident memory: %llu KiB before 50000 forged signals, %llu KiB after\n",
                static_cast<unsigned long long>(before / 1024), static_cast<unsigned long long>(after / 1024));

    logind.prepare_for_sleep(true);
    EXPECT_TRUE(e2e::wait_until([&] { return saved_copies(disk.key) == 1 && logind.released(0); }));

    e2e::ask(vtest1, request::StartupRemove{DiskRef{disk.id}, std::nullopt});
    EXPECT_EQ(e2e::volimod().stop(SIGTERM), 0);
}

// logind that comes to the bus after the daemon (or comes back under a new
// unique name) is heard: the daemon learns its name from the bus.
TEST(Sleep, LogindThatComesLaterIsHeard) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
    e2e::DaemonOptions options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    ASSERT_TRUE(e2e::volimod().restart(options));
    ASSERT_FALSE(unique_name_of(bus.address(), e2e::volimod().pid()).empty());

    DiskSpec spec;
    spec.name = "Later";
    spec.size = 16 * 1048576;
    spec.keep_files = true;
    Disk disk = e2e::disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
    {
        LogindStandIn first(bus.address());
        ASSERT_TRUE(first.ok());
    }
    LogindStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok());
    auto run = e2e::run_as(vtest1, {"/bin/sh", "-c", fmt::format("echo zzz > '{}/file'", disk.mount_point)});
    ASSERT_EQ(run.status, 0) << run.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    logind.prepare_for_sleep(true);
    EXPECT_TRUE(e2e::wait_until([&] { return saved_copies(disk.key) == 1; }));
    // Awake again: the inhibitor is taken from the logind now there.
    logind.prepare_for_sleep(false);
    EXPECT_TRUE(e2e::wait_until([&] { return logind.inhibitors_given() == 1; }));

    e2e::ask(vtest1, request::StartupRemove{DiskRef{disk.id}, std::nullopt});
    EXPECT_EQ(e2e::volimod().stop(SIGTERM), 0);
}

}  // namespace

E2E_MAIN()
