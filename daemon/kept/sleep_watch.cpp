#include "daemon/kept/sleep_watch.h"

#include <deque>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>

#include "base/fd.h"
#include "base/sys.h"

namespace volimod {

namespace {

constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// The inhibitor descriptor, or none when logind would not give one.
base::Fd take_inhibitor(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    base::Fd inhibitor;
    int r = sd_bus_call_method(bus, kLoginName, kLoginPath, kLoginManager, "Inhibit", &error, &reply,
                               "ssss", "sleep", "Quorvane Memvane",
                               "Saving the files of the RAM disks that keep them", "delay");
    int fd = -1;
    // The reply owns its descriptor: keep a duplicate of our own.
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
        inhibitor = base::sys::duplicate(fd, 3).value_or(base::Fd());
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return inhibitor;
}

// Any connection may send a signal to the daemon's own unique name with
// logind's path, interface and member, and the bus delivers it whatever the
// match rule's sender says. Only the connection that owns logind's name is
// heard: anyone else could make the daemon save (rotating earlier copies
// away) and let go of the inhibitor whenever they like. Who owns the name
// is kept here as the bus itself announces it, so that telling a signal
// apart costs one comparison and no call: a flood of forged signals is
// dropped as fast as it comes, and logind's own is not kept waiting.
struct Watch {
    std::string logind;         // the unique name owning logind's name; empty while none does
    std::deque<bool> sleeping;  // logind's signals not handled yet
};

bool from_bus(sd_bus_message* message) {
    const char* sender = sd_bus_message_get_sender(message);
    return sender && std::string_view(sender) == kBusName;
}

// NameOwnerChanged of logind's name. Only the bus itself sends it under its
// own name; no connection can take that name.
int on_owner_changed(sd_bus_message* message, void* watch, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (from_bus(message) && sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) >= 0 &&
        std::string_view(name) == kLoginName)
        static_cast<Watch*>(watch)->logind = new_owner;
    return 0;
}

// Signals are queued by the callback and handled after sd_bus_process
// returns, so that the saving and the Inhibit call never run inside it.
int on_prepare_for_sleep(sd_bus_message* message, void* watch_pointer, sd_bus_error*) {
    auto* watch = static_cast<Watch*>(watch_pointer);
    const char* sender = sd_bus_message_get_sender(message);
    int sleeping = 0;
    if (!sender || watch->logind.empty() || watch->logind != sender) return 0;
    if (sd_bus_message_read(message, "b", &sleeping) >= 0) watch->sleeping.push_back(sleeping != 0);
    return 0;
}

// Who owns logind's name as the watch begins; later changes come as
// NameOwnerChanged, subscribed before this asks.
std::string owner_of_login(sd_bus* bus) {
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    std::string found;
    if (sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "GetNameOwner", nullptr, &reply, "s", kLoginName) >=
            0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0 && owner)
        found = owner;
    sd_bus_message_unref(reply);
    return found;
}

}  // namespace

void watch_sleep(const std::function<void()>& save_all) {
    sd_bus* raw = nullptr;
    // sd_bus_open_system honours DBUS_SYSTEM_BUS_ADDRESS.
    if (sd_bus_open_system(&raw) < 0) return;
    Bus bus(raw);

    Watch watch;
    sd_bus_slot* raw_slot = nullptr;
    // Changes of logind's name alone: those of every other connection on the
    // machine are no business of the daemon's.
    if (sd_bus_add_match(bus.get(), &raw_slot,
                         "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                         "arg0='org.freedesktop.login1'",
                         on_owner_changed, &watch) < 0)
        return;
    Slot owner_slot(raw_slot);
    // The sender in the rule keeps other connections' broadcasts from the
    // bus; signals sent to the daemon by name are told apart in the callback.
    if (sd_bus_match_signal(bus.get(), &raw_slot, kLoginName, kLoginPath, kLoginManager, "PrepareForSleep",
                            on_prepare_for_sleep, &watch) < 0)
        return;
    Slot sleep_slot(raw_slot);
    watch.logind = owner_of_login(bus.get());

    base::Fd inhibitor = take_inhibitor(bus.get());
    for (;;) {
        int r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) break;
        while (!watch.sleeping.empty()) {
            bool sleeping = watch.sleeping.front();
            watch.sleeping.pop_front();
            if (sleeping) {
                save_all();
                inhibitor.reset();
            } else if (!inhibitor) {
                inhibitor = take_inhibitor(bus.get());
            }
        }
        if (r > 0) continue;
        if (sd_bus_wait(bus.get(), UINT64_MAX) < 0) break;
    }
}

}  // namespace volimod
