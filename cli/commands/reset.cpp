// `reset`: the user starts over. Every step is tried, whatever an earlier one
// met, and what happened is told item by item at the end.
#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "user/places.h"
#include "user/redirects/redirects.h"
#include "user/templates/store.h"

namespace cli {

namespace {

// One thing reset did or could not do, in the order it happened.
struct Item {
    enum class Kind { ejected, unmade, failed };
    Kind kind = Kind::failed;
    std::string text;  // the disk's name, or the failure's message
};

struct Outcomes {
    std::vector<Item> items;

    void ejected(std::string name) { items.push_back({Item::Kind::ejected, std::move(name)}); }
    void unmade(std::string name) { items.push_back({Item::Kind::unmade, std::move(name)}); }
    void failed(std::string message) { items.push_back({Item::Kind::failed, std::move(message)}); }
    bool any_failed() const {
        return std::ranges::any_of(items, [](const Item& i) { return i.kind == Item::Kind::failed; });
    }
};

// How one request went: nothing when it was done, else the refusal's code
// (empty when no refusal came back) and the message.
struct Trouble {
    std::string code;
    std::string message;
};

std::optional<Trouble> trouble_of(const protocol::Request& request) {
    auto answer = ask(request);
    if (!answer) return Trouble{"", answer.error().message()};
    if (auto* refused = std::get_if<protocol::answer::Refused>(&*answer))
        return Trouble{std::string(protocol::code_of(refused->problem)), protocol::message_of(refused->problem)};
    if (!can_answer(request, *answer)) return Trouble{"", ConnectError{ConnectError::Kind::unreadable, {}}.message()};
    return std::nullopt;
}

struct Staying {
    std::vector<std::string> keys;
    std::vector<std::string> mount_points;

    bool holds(const protocol::StartupDisk& startup) const {
        return (!startup.key.empty() && std::ranges::find(keys, startup.key) != keys.end()) ||
               std::ranges::find(mount_points, startup.mount_point) != mount_points.end();
    }
};

// The key seen in the status goes with the eject, so a disk that took this
// one's place meanwhile is not ejected in its stead.
Staying eject_own_disks(const protocol::Status& status, bool force, Outcomes& out) {
    Staying staying;
    for (const protocol::Disk& disk : status.disks) {
        if (disk.owner != status.you) continue;
        auto trouble = trouble_of(protocol::request::Eject{protocol::DiskRef{disk.id}, force, disk.key});
        if (!trouble) {
            out.ejected(disk.name);
            continue;
        }
        if (trouble->code == "no-disk") out.failed(fmt::format("{}: it changed meanwhile, and stays", disk.name));
        else out.failed(fmt::format("{}: {}", disk.name, trouble->message));
        if (!disk.key.empty()) staying.keys.push_back(disk.key);
        staying.mount_points.push_back(disk.mount_point);
    }
    return staying;
}

std::string there_now(std::string_view name) {
    return fmt::format("{} is there or being made now, and stays: reset again once it is there", name);
}

// Only an idle entry goes: one whose disk is there or being made would
// come back, or lose the copies it is bringing back.
void remove_startup_disks(const protocol::Status& status, const Staying& staying, Outcomes& out) {
    for (const protocol::StartupDisk& startup : status.startup) {
        const std::string& name = startup.spec.name;
        if (staying.holds(startup)) continue;
        if (startup.making) {
            out.failed(there_now(name));
            continue;
        }
        if (startup.key.empty()) {
            out.failed(fmt::format("{} stays: the daemon gives it a key as it starts next, reset again then", name));
            continue;
        }
        protocol::DiskRef ref{name};
        auto trouble = trouble_of(protocol::request::StartupRemoveIfIdle{ref, startup.key});
        // A daemon that does not know the idle form yet removes it plainly.
        if (trouble && trouble->code == "bad-request")
            trouble = trouble_of(protocol::request::StartupRemove{ref, startup.key});
        if (!trouble) out.unmade(name);
        else if (trouble->code == "startup-disk-there" || trouble->code == "being-made") out.failed(there_now(name));
        else out.failed(fmt::format("{}: {}", name, trouble->message));
    }
}

// As redirect remove does, one entry at a time: a folder that cannot be put
// back keeps its entry and says why.
void put_folders_back(Outcomes& out) {
    user::RedirectList list;
    auto lock = user::lock_and_reload(list);
    if (!lock) {
        out.failed(fmt::format("the folders on RAM disks were not put back: {}", lock.error().message));
        return;
    }
    const std::vector<user::Redirect> entries = list.entries;
    for (const user::Redirect& entry : entries)
        if (auto removed = user::remove_redirect(list, entry); !removed) out.failed(removed.error().message);
}

void remove_templates(Outcomes& out) {
    std::string path = user::templates_path();
    if (::unlink(path.c_str()) < 0 && errno != ENOENT)
        out.failed(fmt::format("{}: {}", user::shown_path(path), base::system_error_text(errno)));
}

void reset_save_interval(Outcomes& out) {
    auto trouble = trouble_of(protocol::request::SaveInterval{10});
    // A daemon without per-user intervals saves every 10 minutes anyway.
    if (trouble && trouble->code != "bad-request")
        out.failed(fmt::format("how often files are saved: {}", trouble->message));
}

}  // namespace

Outcome run_command(const command::Reset& reset) {
    Outcomes out;
    {
        Progress progress("Resetting");
        protocol::Status status = TRY(ask_status());
        Staying staying = eject_own_disks(status, reset.force, out);
        remove_startup_disks(status, staying, out);
        put_folders_back(out);
        remove_templates(out);
        reset_save_interval(out);
        progress.stop();
    }
    for (const Item& item : out.items) {
        if (item.kind == Item::Kind::ejected) done_line(fmt::format("Ejected {}", item.text));
        if (item.kind == Item::Kind::unmade) done_line(fmt::format("{} is no longer made at startup", item.text));
    }
    for (const Item& item : out.items)
        if (item.kind == Item::Kind::failed) problem_line(item.text);
    if (out.any_failed()) return base::fail("not everything could be reset");
    done_line("Memvane is reset");
    return {};
}

}  // namespace cli
