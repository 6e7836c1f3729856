// The list file, "redirects.json", and the two locks its changes take.
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/retry.h"
#include "base/sys.h"
#include "user/places.h"
#include "user/redirects/redirects.h"

namespace user {

// entry.disk is the mount point, the same one belongs_to compares, so the link leads to the
// on-disk name below it.
std::string Redirect::link_target() const { return join_path(disk, on_disk); }

bool belongs_to(const Redirect& entry, const protocol::Disk& disk) {
    // The keys decide when both sides have one. When either key is empty, the mount points are
    // compared instead.
    if (!entry.key.empty() && !disk.key.empty()) return entry.key == disk.key;
    return entry.disk == disk.mount_point;
}

bool belongs_to(const Redirect& entry, const protocol::StartupDisk& disk) {
    if (!entry.key.empty() && !disk.key.empty()) return entry.key == disk.key;
    return entry.disk == disk.mount_point;
}

nlohmann::ordered_json to_json(const Redirect& entry) {
    nlohmann::ordered_json json;
    json["disk"] = entry.disk;
    json["key"] = entry.key;
    json["target"] = to_json(entry.target);
    json["folder"] = entry.folder;
    // "backup" is written only when set, so that reading can tell an entry with no backup by the
    // key being absent.
    if (entry.backup) json["backup"] = *entry.backup;
    json["onDisk"] = entry.on_disk;
    return json;
}

namespace {

// A missing optional key leaves `out` as it was, so an entry without "key" keeps an empty key.
protocol::ReadResult read_string(const nlohmann::json& json, const char* key, std::string& out, bool required) {
    auto found = json.find(key);
    if (found == json.end()) {
        if (required) return std::unexpected(fmt::format("an entry has no \"{}\"", key));
        return {};
    }
    if (!found->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
    out = found->get<std::string>();
    return {};
}

}  // namespace

protocol::ReadResult read_json(const nlohmann::json& json, Redirect& out) {
    if (!json.is_object()) return std::unexpected("an entry is not an object");
    // The entry is built aside and moved into `out` only after every field reads, so a failure
    // leaves `out` unchanged.
    Redirect entry;
    TRY(read_string(json, "disk", entry.disk, true));
    TRY(read_string(json, "key", entry.key, false));
    auto target = json.find("target");
    if (target == json.end()) return std::unexpected("an entry has no \"target\"");
    TRY(read_json(*target, entry.target));
    TRY(read_string(json, "folder", entry.folder, true));
    if (json.contains("backup")) {
        std::string backup;
        // When "backup" is present it must be a string, even though it is optional.
        TRY(read_string(json, "backup", backup, true));
        entry.backup = std::move(backup);
    }
    TRY(read_string(json, "onDisk", entry.on_disk, true));
    out = std::move(entry);
    return {};
}

std::string redirects_file() { return join_path(settings_folder(), "redirects.json"); }
std::string redirects_lock_file() { return join_path(settings_folder(), "redirects.lock"); }

namespace {

bool parse_list(std::string_view text, std::vector<Redirect>& out) {
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    auto list = json.find("redirects");
    if (list == json.end() || !list->is_array()) return false;
    std::vector<Redirect> entries;
    for (const auto& item : *list) {
        Redirect entry;
        // One bad entry rejects the whole list, and `out` keeps what it held.
        if (!read_json(item, entry)) return false;
        entries.push_back(std::move(entry));
    }
    out = std::move(entries);
    return true;
}

std::string list_text(const std::vector<Redirect>& entries) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Redirect& entry : entries) array.push_back(to_json(entry));
    nlohmann::ordered_json json;
    json["redirects"] = std::move(array);
    // The list is indented by two spaces, invalid UTF-8 is replaced rather than failing the dump,
    // and a final newline is added.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

RedirectList load_redirects() {
    RedirectList list;
    // parse_list writes the entries only when the whole text reads, so a file it cannot read
    // leaves the list empty.
    base::load_state_file(redirects_file(), [&](std::string_view text) { return parse_list(text, list.entries); });
    // on_file records what is on disk, so save_redirects can skip a list that has not changed.
    list.on_file = list.entries;
    return list;
}

base::Result<void> save_redirects(RedirectList& list) {
    if (list.entries == list.on_file) return {};
    TRY(base::atomic_replace(redirects_file(), list_text(list.entries)));
    // The snapshot moves only after a successful write, so a failed save is tried again by the
    // next one.
    list.on_file = list.entries;
    return {};
}

namespace {

// The process's lock: a recursive mutex, and the count of holds on this
// thread's side, so only the outermost hold opens and flocks the file.
std::recursive_mutex process_lock;
// The recursive mutex lets only one thread hold the lock at a time, so this counts that thread's
// nested takes.
int holds = 0;       // guarded by process_lock
base::Fd lock_file;  // guarded by process_lock

}  // namespace

base::Result<RedirectsLock> RedirectsLock::take() {
    // The mutex stays locked for as long as a lock object holds it; other threads block here.
    process_lock.lock();
    if (holds == 0) {
        std::string path = redirects_lock_file();
        auto failed = [&](int err) {
            // No lock object will exist to release the mutex, so the failure path unlocks it
            // itself.
            process_lock.unlock();
            return base::fail(fmt::format("{} cannot be locked: {}", path, base::system_error_text(err)));
        };
        if (auto made = base::sys::make_dirs(settings_folder(), 0777); !made) return failed(made.error().code);
        auto fd = base::sys::open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY, 0666);
        if (!fd) return failed(fd.error().code);
        // flock waits for other processes that hold the file, and is retried when a signal
        // interrupts it.
        if (base::retry_interrupted([&] { return ::flock(fd->get(), LOCK_EX); }) != 0) return failed(errno);
        lock_file = std::move(*fd);
    }
    ++holds;
    RedirectsLock lock;
    lock.held_ = true;
    return lock;
}

// The moved-from lock gives up its hold, so only one destructor releases it.
RedirectsLock::RedirectsLock(RedirectsLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}

RedirectsLock& RedirectsLock::operator=(RedirectsLock&& other) noexcept {
    if (this != &other) {
        // `gone` takes this lock's old hold and releases it at the end of the block.
        RedirectsLock gone(std::move(*this));
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

RedirectsLock::~RedirectsLock() {
    if (!held_) return;
    if (--holds == 0) lock_file.reset();  // closing the only descriptor ends the flock
    process_lock.unlock();
}

base::Result<RedirectsLock> lock_and_reload(RedirectList& list) {
    RedirectsLock lock = TRY(RedirectsLock::take());
    // The list is reloaded after the lock is taken, so it includes changes other processes saved
    // before that.
    list = load_redirects();
    return lock;
}

}  // namespace user
