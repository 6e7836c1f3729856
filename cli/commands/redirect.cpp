// `redirect` list, apps, add and remove, and the hidden `__put-right`.
#include "cli/commands/redirect.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/disk.h"
#include "cli/output.h"
#include "base/path_components.h"
#include "user/places.h"
#include "user/redirects/redirects.h"

namespace cli {

namespace {

// How long __put-right keeps waiting for startup disks being made, and how
// often it looks again.
constexpr std::chrono::seconds kPutRightLimit{900};
// With a 900 second limit and a 3 second pause, __put-right runs roughly 300 rounds at most before
// it stops waiting.
constexpr std::chrono::seconds kPutRightPause{3};

// The failures were each told as a warning; the command only ends with 1.
Outcome failed_if(size_t failed) {
    if (failed > 0) return already_reported();
    return {};
}

// The last component of the mount point names the disk in the list, so /mnt/ram/work shows as
// work; when that component comes back empty, the whole mount point is shown instead.
std::string disk_column(const std::string& mount_point) {
    std::string_view last = base::last_component(mount_point);
    return last.empty() ? mount_point : std::string(last);
}

// The label of an app folder everyone knows by another name.
std::string app_row_name(const std::string& folder) {
    // For example, the folder Code is shown as app:Code (VS Code); every other folder is shown as
    // just app: and its name.
    std::string name = fmt::format("app:{}", folder);
    if (folder == "Code") return fmt::format("{} ({})", name, "VS Code");
    if (folder == "Code - Insiders") return fmt::format("{} ({})", name, "VS Code Insiders");
    return name;
}

// Every entry of this disk with this target, put back and taken off.
base::Result<void> remove_target(const protocol::Disk& disk, const user::RedirectTarget& target) {
    // The lock is taken and the list reloaded before the scan, so the matches come from the
    // current list. They are copied out first, and removing them then does not change the list
    // being walked. If one removal fails, TRY ends here and the entries already removed stay
    // removed.
    user::RedirectList list;
    user::RedirectsLock lock = TRY(user::lock_and_reload(list));
    std::vector<user::Redirect> matching;
    for (const user::Redirect& entry : list.entries)
        if (user::belongs_to(entry, disk) && entry.target == target) matching.push_back(entry);
    if (matching.empty()) return base::fail(fmt::format("{} is not on this disk", user::name_form(target)));
    for (const user::Redirect& entry : matching) TRY(user::remove_redirect(list, entry));
    return {};
}

}  // namespace

// A failure is warned of even under json, and it does not stop the remaining targets. A success
// that put no folder (zero) is not told.
size_t put_redirects(const protocol::Disk& disk, const std::vector<user::RedirectTarget>& targets,
                     user::Folders folders, bool json) {
    size_t failed = 0;
    user::RedirectList list;
    for (const user::RedirectTarget& target : targets) {
        auto added = user::add_redirect(list, disk, target, folders);
        if (!added) {
            warn_line(user::shown_form(target), added.error().message);
            ++failed;
        } else if (*added > 0 && !json) {
            done_line(fmt::format("{} is on {} now", user::shown_form(target), disk.name));
        }
    }
    return failed;
}

// All the words are parsed before any of them is put on the disk, and each one may put any of its
// folders.
size_t put_typed_redirects(const protocol::Disk& disk, const std::vector<std::string>& words, bool json) {
    std::vector<user::RedirectTarget> targets;
    for (const std::string& word : words) targets.push_back(user::parse_target(word));
    return put_redirects(disk, targets, user::Folders::all, json);
}

// The list is read without the lock, because this only shows it.
Outcome run_command(const command::RedirectList&) {
    user::RedirectList list = user::load_redirects();
    if (list.entries.empty()) {
        write_out("No folders of yours are on RAM disks.\n");
        return {};
    }
    std::vector<Row> rows{{"DISK", "FOLDER", "LEADS TO"}};
    for (const user::Redirect& entry : list.entries)
        rows.push_back({disk_column(entry.disk), user::shown_path(entry.folder), entry.link_target()});
    print_table(rows);
    return {};
}

// The platform's known folders come first, then each app folder under the config folder.
Outcome run_command(const command::RedirectApps&) {
    std::vector<Row> rows{{"NAME", "FOLDER"}};
    for (const user::KnownFolderInfo& info : user::known_folders())
        rows.push_back({std::string(info.name), user::shown_path(user::known_folder_path(info.value))});
    std::string config = user::config_folder();
    for (const std::string& folder : user::app_folders())
        rows.push_back({app_row_name(folder), user::shown_path(user::join_path(config, folder))});
    print_table(rows);
    return {};
}

Outcome run_command(const command::RedirectAdd& add) {
    FoundDisk found = TRY(find_status_disk(add.disk));
    size_t failed = 0;
    user::RedirectList list;
    for (const std::string& word : add.folders) {
        user::RedirectTarget target = user::parse_target(word);
        // Unlike put_redirects, every success is told here, even one that put no folder.
        auto added = user::add_redirect(list, found.disk, target, user::Folders::all);
        if (added) {
            done_line(fmt::format("{} is on {} now", user::shown_form(target), found.disk.name));
        } else {
            warn_line(user::shown_form(target), added.error().message);
            ++failed;
        }
    }
    return failed_if(failed);
}

Outcome run_command(const command::RedirectRemove& remove) {
    FoundDisk found = TRY(find_status_disk(remove.disk));
    size_t failed = 0;
    // Each word is tried on its own: a word with no entry on this disk is warned of, and the next
    // word is still tried.
    for (const std::string& word : remove.folders) {
        user::RedirectTarget target = user::parse_target(word);
        if (auto removed = remove_target(found.disk, target)) {
            done_line(fmt::format("{} is back where it was", user::shown_form(target)));
        } else {
            warn_line(user::shown_form(target), removed.error().message);
            ++failed;
        }
    }
    return failed_if(failed);
}

Outcome run_command(const command::PutRight&) {
    auto start = std::chrono::steady_clock::now();
    // One round always runs. Time is only checked after a round, so the last round may start just
    // short of the limit. The command succeeds even when the limit ends the wait, because each
    // round already printed its problems.
    while (put_redirects_right_once() && std::chrono::steady_clock::now() - start < kPutRightLimit)
        std::this_thread::sleep_for(kPutRightPause);
    return {};
}

}  // namespace cli
