// Adding a target to a disk, and putting a folder back.
#include "user/redirects/redirects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "user/places.h"
#include "user/redirects/candidates.h"
#include "user/redirects/conflicts.h"
#include "user/redirects/disk_folder.h"
#include "user/redirects/link.h"

namespace user {

namespace {

// stat follows links, so a link to an existing folder counts as existing and a dangling link does
// not.
bool exists_following_links(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Steps for one folder: checks, the folder on the disk, the link, the entry.
base::Result<void> add_candidate(RedirectList& list, const protocol::Disk& disk, const RedirectTarget& target,
                                 const Candidate& candidate) {
    // The candidate is checked against the listed entries, the disk's mount point and the settings
    // folder before anything on disk changes. A conflict fails with its message.
    ConflictScene scene{&list.entries, disk.mount_point, settings_folder()};
    if (auto conflict = conflict_of(candidate.folder, scene)) return base::fail(*conflict);
    std::string on_disk = TRY(make_disk_folder(disk.mount_point, disk.id, candidate.name));
    std::string backup = candidate.folder + std::string(kBackupSuffix);
    // The result tells whether an existing folder was moved aside to `backup`. Only then does the
    // entry record it, so put_back restores only what was really moved.
    bool moved = TRY(link_in_place(candidate.folder, backup, on_disk));
    Redirect entry{disk.mount_point, disk.key, target, candidate.folder, std::nullopt, candidate.name};
    if (moved) entry.backup = backup;
    // The entry is appended before saving because save_redirects writes `list`. On failure,
    // put_back undoes the link and the backup, and pop_back drops the entry, so the list matches
    // the file again.
    list.entries.push_back(entry);
    if (auto saved = save_redirects(list); !saved) {
        (void)put_back(entry);
        list.entries.pop_back();
        return base::fail(fmt::format("the list of folders cannot be saved: {}", saved.error().without_context()));
    }
    return {};
}

}  // namespace

// Works under the locks for the whole call; `lock` releases them on every return. A target may be
// listed only once: an equal target already listed fails, naming whether it is on this disk or
// another.
base::Result<size_t> add_redirect(RedirectList& list, const protocol::Disk& disk, const RedirectTarget& target,
                                  Folders folders) {
    // The owner of a disk owns its root: they could swap the folder made
    // there for one of theirs, and read and plant what the caller's programs
    // keep. Root may reach every disk, but its folders are no safer there.
    if (disk.owner != ::geteuid())
        return base::fail(fmt::format("{} is {}'s disk: folders of yours go only on disks of yours", disk.name,
                                      disk.owner_name));
    RedirectsLock lock = TRY(lock_and_reload(list));
    for (const Redirect& entry : list.entries) {
        if (!(entry.target == target)) continue;
        if (belongs_to(entry, disk)) return base::fail(fmt::format("{} is on this disk already", name_form(target)));
        return base::fail(fmt::format("{} is on another RAM disk: take it off there first", name_form(target)));
    }
    std::vector<Candidate> candidates = TRY(candidates_of(target));
    // With Folders::existing, folders that do not exist are dropped. If none remain, the call
    // returns 0 and changes nothing.
    if (folders == Folders::existing) std::erase_if(candidates, [](const Candidate& c) { return !exists_following_links(c.folder); });
    if (candidates.empty()) return 0;
    std::string first(name_base(candidates.front().name));
    std::string base = free_base(list.entries, disk, target, first);
    // The candidates take whatever base free_base chose, given the entries already listed for this
    // disk.
    if (base != first) rebase(candidates, base);
    std::vector<Redirect> added;
    for (const Candidate& candidate : candidates) {
        auto done = add_candidate(list, disk, target, candidate);
        if (!done) {
            // Earlier candidates are undone newest first, and their results are ignored. The
            // failing candidate has already undone itself in add_candidate.
            for (auto it = added.rbegin(); it != added.rend(); ++it) (void)remove_redirect(list, *it);
            return std::unexpected(done.error());
        }
        added.push_back(list.entries.back());
    }
    // The count of folders added; for example, three candidates that all succeed give 3.
    return candidates.size();
}

base::Result<void> put_back(const Redirect& entry) {
    // Removes the link only if it still leads to the entry's target. A folder the user put there
    // since is not touched.
    if (is_link_to(entry.folder, entry.link_target())) {
        if (auto removed = remove_link(entry.folder); !removed)
            return base::fail(fmt::format("{} cannot be removed: {}", shown_path(entry.folder),
                                          removed.error().without_context()));
    }
    if (!entry.backup) return {};
    // The backup is restored only into an empty place. If something stands at the folder the
    // backup is left where it is and this still succeeds.
    if (TRY(look_at(entry.folder)) != Found::nothing) return {};
    if (auto restored = restore_backup(*entry.backup, entry.folder); !restored)
        return base::fail(fmt::format("{} cannot be put back: {}", shown_path(entry.folder),
                                      restored.error().without_context()));
    return {};
}

base::Result<void> remove_redirect(RedirectList& list, const Redirect& entry) {
    // If put_back fails, the entry stays listed and the file is not written. An entry that is no
    // longer in the list succeeds without saving.
    TRY(put_back(entry));
    auto found = std::ranges::find(list.entries, entry);
    if (found == list.entries.end()) return {};
    list.entries.erase(found);
    if (auto saved = save_redirects(list); !saved)
        return base::fail(fmt::format("the list of folders cannot be saved: {}", saved.error().without_context()));
    return {};
}

}  // namespace user
