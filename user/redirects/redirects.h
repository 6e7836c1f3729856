// Folders of the user's programs kept on RAM disks. A folder is moved aside
// to "{folder}.memvane-original", a private folder is made on the disk, and a
// symbolic link in the folder's place leads to it until the disk is gone for
// good; then the folder is put back. The list lives in the user's settings
// folder as "redirects.json"; the daemon knows nothing of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "protocol/json.h"
#include "protocol/records.h"
#include "user/redirects/target.h"

namespace user {

inline constexpr std::string_view kBackupSuffix = ".memvane-original";

// One entry of the list.
struct Redirect {
    std::string disk;  // the disk's mount point when the link was made or last re-pointed
    std::string key;   // the disk's key; "" when it has none
    RedirectTarget target;
    std::string folder;                 // the user's folder, where the link stands
    std::optional<std::string> backup;  // the folder moved aside, when it existed
    std::string on_disk;                // below the disk's root: "npm-cache", "code-cache/Cache"

    // "disk" joined with "onDisk": where the link leads.
    std::string link_target() const;
    bool operator==(const Redirect&) const = default;
};

// The keys both not empty and equal; else the same mount point.
bool belongs_to(const Redirect& entry, const protocol::Disk& disk);
bool belongs_to(const Redirect& entry, const protocol::StartupDisk& disk);

nlohmann::ordered_json to_json(const Redirect& entry);
protocol::ReadResult read_json(const nlohmann::json& json, Redirect& out);

std::string redirects_file();  // settings folder + "redirects.json"
std::string redirects_lock_file();  // settings folder + "redirects.lock"

// The list as loaded, and what the file held then, so that saving an
// unchanged list writes nothing.
struct RedirectList {
    std::vector<Redirect> entries;
    std::vector<Redirect> on_file;
};

// Loads the list without locking (redirect list and apps, and the first look
// of put_right). A file that cannot be read is moved aside and counts as empty.
RedirectList load_redirects();
// Writes the list atomically, unless it is what the file holds.
base::Result<void> save_redirects(RedirectList& list);

// The two locks every change of the list is made under: the process's own,
// then an exclusive flock on "redirects.lock". Taking it again on the same
// thread while it is held only counts, so an operation that locks may call
// another that locks. Released in reverse order when the last holder ends.
class RedirectsLock {
public:
    // Failure: "{} cannot be locked: {}" (the lock file, the error text).
    static base::Result<RedirectsLock> take();
    RedirectsLock(RedirectsLock&&) noexcept;
    RedirectsLock& operator=(RedirectsLock&&) noexcept;
    ~RedirectsLock();

private:
    RedirectsLock() = default;
    bool held_ = false;
};

// Takes the locks and loads the list again, so that another process's
// change is seen.
base::Result<RedirectsLock> lock_and_reload(RedirectList& list);

// Which of a target's folders a redirect takes: those that exist (the others
// left out silently), or every one, made where missing.
enum class Folders { existing, all };

// Puts `target` on `disk` (a disk of the status), its `folders`.
// The number of folders put on the disk, or the failure message. Takes the
// locks itself; on a failure every folder this call moved is put back.
base::Result<size_t> add_redirect(RedirectList& list, const protocol::Disk& disk, const RedirectTarget& target,
                                  Folders folders);

// The link removed and the moved-aside folder restored. A failure leaves the
// entry where it was.
base::Result<void> put_back(const Redirect& entry);

// put_back, then the entry leaves the list and the list is saved. The caller
// holds the locks.
base::Result<void> remove_redirect(RedirectList& list, const Redirect& entry);

// What put_right found: whether a startup disk with redirects is being made
// now (so it should run again soon), and the problems to show.
struct PutRightReport {
    bool pending = false;
    std::vector<std::string> problems;
};
using StatusSource = std::function<base::Result<protocol::Status>()>;
// Re-points links whose disk moved, makes again those whose disk is back,
// takes away dangling ones whose target is not safe, and puts back the
// folders whose disk is gone for good. Asks `status` only when there are
// entries.
PutRightReport put_right(const StatusSource& status);

}  // namespace user
