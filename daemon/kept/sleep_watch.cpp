#include "daemon/kept/sleep_watch.h"

#include <deque>
#include <fcntl.h>
#include <memory>
#include <string>
#include <systemd/sd-bus.h>

#include "base/fd.h"

namespace daemon {

namespace {

constexpr const char* login_name = "org.freedesktop.login1";
constexpr const char* login_path = "/org/freedesktop/login1";
constexpr const char* login_manager = "org.freedesktop.login1.Manager";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// The inhibitor descriptor, or none when logind would not give one.
base::Fd take_inhibitor(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    base::Fd inhibitor;
    int r = sd_bus_call_method(bus, login_name, login_path, login_manager, "Inhibit", &error, &reply,
                               "ssss", "sleep", "Quorvane Memvane",
                               "Saving the files of the RAM disks that keep them", "delay");
    int fd = -1;
    // The reply owns its descriptor: keep a duplicate of our own.
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
        inhibitor.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return inhibitor;
}

struct SleepSignal {
    bool sleeping = false;
    std::string sender;  // the sender's unique name, as the bus stamped it
};

// Signals are queued by the callback and handled after sd_bus_process
// returns, so that the saving and the Inhibit call never run inside it.
int on_prepare_for_sleep(sd_bus_message* message, void* queue, sd_bus_error*) {
    int sleeping = 0;
    const char* sender = sd_bus_message_get_sender(message);
    if (sender && sd_bus_message_read(message, "b", &sleeping) >= 0)
        static_cast<std::deque<SleepSignal>*>(queue)->push_back(SleepSignal{sleeping != 0, sender});
    return 0;
}

// A question to the bus itself with one name as its argument.
sd_bus_message* ask_bus(sd_bus* bus, const char* method, const std::string& name) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                           nullptr, &reply, "s", name.c_str()) < 0)
        return nullptr;
    return reply;
}

// Any connection may send a signal to the daemon by its unique name, with
// logind's path, interface and member, and the match rule's sender is not
// checked for such a signal. Only the owner of logind's name, or root, is
// heard: anyone else could make the daemon save (rotating earlier copies
// away) and let go of the inhibitor whenever they like.
bool from_logind(sd_bus* bus, const std::string& sender) {
    bool heard = false;
    if (sd_bus_message* reply = ask_bus(bus, "GetNameOwner", login_name)) {
        const char* owner = nullptr;
        heard = sd_bus_message_read(reply, "s", &owner) >= 0 && owner && sender == owner;
        sd_bus_message_unref(reply);
    }
    if (heard) return true;
    if (sd_bus_message* reply = ask_bus(bus, "GetConnectionUnixUser", sender)) {
        uint32_t uid = UINT32_MAX;
        heard = sd_bus_message_read(reply, "u", &uid) >= 0 && uid == 0;
        sd_bus_message_unref(reply);
    }
    return heard;
}

}  // namespace

void watch_sleep(const std::function<void()>& save_all) {
    sd_bus* raw = nullptr;
    // sd_bus_open_system honours DBUS_SYSTEM_BUS_ADDRESS.
    if (sd_bus_open_system(&raw) < 0) return;
    Bus bus(raw);

    std::deque<SleepSignal> signals;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus.get(), &slot, login_name, login_path, login_manager, "PrepareForSleep",
                            on_prepare_for_sleep, &signals) < 0)
        return;

    base::Fd inhibitor = take_inhibitor(bus.get());
    for (;;) {
        int r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) break;
        while (!signals.empty()) {
            SleepSignal signal = std::move(signals.front());
            signals.pop_front();
            if (!from_logind(bus.get(), signal.sender)) continue;
            if (signal.sleeping) {
                save_all();
                inhibitor.reset();
            } else if (!inhibitor) {
                inhibitor = take_inhibitor(bus.get());
            }
        }
        if (r > 0) continue;
        if (sd_bus_wait(bus.get(), UINT64_MAX) < 0) break;
    }
    sd_bus_slot_unref(slot);
}

}  // namespace daemon
