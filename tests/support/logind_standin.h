// A private D-Bus system bus with a logind stand-in, for the tests of the
// sleep hook: a dbus-daemon of the test's own, and a service owning
// org.freedesktop.login1 that hands out pipe ends as inhibitors (the far end
// tells when the holder lets its inhibitor go) and sends PrepareForSleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/fd.h"

extern char** environ;

namespace logind_test {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A dbus-daemon of the test's own on a socket in a scratch folder.
class PrivateBus {
public:
    PrivateBus() {
        char pattern[] = "/tmp/volimo-bus-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        address_ = "unix:path=" + folder_ + "/bus";
        std::ofstream(folder_ + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>" << address_ << "</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
               "</policy></busconfig>\n";
        // The bus prints its address once it listens; its socket file alone
        // appears before that, and a connection made then is refused.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) < 0) return;
        base::Fd read_end(ends[0]), write_end(ends[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 3);
        std::string config = "--config-file=" + folder_ + "/bus.conf";
        const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", "--print-address=3",
                              nullptr};
        if (::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        write_end = base::Fd();
        if (pid_ > 0) wait_for_line(read_end.get());
    }
    ~PrivateBus() {
        stop();
        std::filesystem::remove_all(folder_);
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }
    const std::string& address() const { return address_; }

private:
    static void wait_for_line(int fd) {
        char byte = 0;
        for (pollfd p{fd, POLLIN, 0}; byte != '\n' && ::poll(&p, 1, 10000) == 1;)
            if (::read(fd, &byte, 1) != 1) break;
    }

    std::string folder_;
    std::string address_;
    pid_t pid_ = -1;
};

// Owns org.freedesktop.login1 on the private bus: answers Inhibit with the
// write end of a fresh pipe and keeps the read end, and sends
// PrepareForSleep when asked. Runs its bus on a thread of its own.
class LogindStandIn {
public:
    explicit LogindStandIn(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        ok_ = sd_bus_start(bus_) >= 0 &&
              sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", kVtable, this) >= 0 &&
              sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
        thread_ = std::thread([this] { loop(); });
    }
    ~LogindStandIn() {
        stopping_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }

    void prepare_for_sleep(bool sleeping) {
        std::lock_guard guard(lock_);
        pending_.push_back(sleeping);
    }
    size_t inhibitors_given() {
        std::lock_guard guard(lock_);
        return far_ends_.size();
    }
    // Whether the daemon has let inhibitor `index` go.
    bool released(size_t index) {
        std::lock_guard guard(lock_);
        pollfd p{far_ends_.at(index).get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }
    std::vector<std::string> last_arguments() {
        std::lock_guard guard(lock_);
        return arguments_;
    }

private:
    static int inhibit(sd_bus_message* call, void* self_pointer, sd_bus_error*) {
        auto* self = static_cast<LogindStandIn*>(self_pointer);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) < 0) return -errno;
        base::Fd far(ends[0]), near(ends[1]);
        int r = sd_bus_reply_method_return(call, "h", near.get());
        std::lock_guard guard(self->lock_);
        self->arguments_ = {what, who, why, mode};
        self->far_ends_.push_back(std::move(far));
        return r;
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };

    void loop() {
        while (!stopping_) {
            std::vector<bool> send;
            {
                std::lock_guard guard(lock_);
                send.swap(pending_);
            }
            for (bool sleeping : send)
                sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", "b", static_cast<int>(sleeping));
            if (sd_bus_process(bus_, nullptr) > 0) continue;
            sd_bus_wait(bus_, 20000);
        }
    }

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<bool> pending_;
    std::vector<base::Fd> far_ends_;
    std::vector<std::string> arguments_;
};

}  // namespace logind_test
