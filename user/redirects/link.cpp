/*
 * Puts a link where the user's folder stood, working inside the folder's parent through one
 * handle. look_at classifies what is at a path. link_in_place moves an existing folder aside with
 * RENAME_NOREPLACE and makes the link. If making the link fails, it renames the folder back.
 * make_link and remove_link add or drop a bare link, and restore_backup renames a backup into
 * place unless something stands there.
 */
#include "user/redirects/link.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/sys.h"
#include "user/places.h"

namespace user {

namespace {

struct Place {
    std::string parent;
    std::string name;
};

// "/a/b" gives {"/a", "b"}, "/b" gives {"/", "b"}, and "b" gives {".", "b"}.
Place place_of(const std::string& path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return {".", path};
    return {cut == 0 ? "/" : path.substr(0, cut), path.substr(cut + 1)};
}

// The user's own folder, opened as any program they run would open it.
base::Result<base::Fd> open_parent(const Place& place) {
    // Unlike the disk side, links on the way to the parent are followed.
    return base::sys::open_at(AT_FDCWD, place.parent.c_str(), O_RDONLY | O_DIRECTORY);
}

std::string text_of(int err) { return base::system_error_text(err); }

}  // namespace

base::Result<Found> look_at(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Found::nothing;
        return base::fail(fmt::format("{}: {}", shown_path(path), text_of(errno)));
    }
    return S_ISLNK(st.st_mode) ? Found::link : Found::other;
}

bool is_link_to(const std::string& path, const std::string& target) {
    // One byte more than 4096 lets a target that filled the buffer be told apart from a truncated
    // one. readlink adds no terminator, so the size bounds the view.
    char buffer[4097];
    ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
    return size >= 0 && static_cast<size_t>(size) < sizeof buffer &&
           std::string_view(buffer, static_cast<size_t>(size)) == target;
}

base::Result<bool> link_in_place(const std::string& folder, const std::string& backup, const std::string& target) {
    Place place = place_of(folder);
    Found found = TRY(look_at(folder));
    if (found == Found::link) return base::fail(fmt::format("{} is a link already", shown_path(folder)));
    bool existed = found == Found::other;
    if (!existed) {
        // Missing parents are made only when the folder itself is missing, with 0777 before the
        // umask.
        if (auto made = base::sys::make_dirs(place.parent, 0777); !made)
            return base::fail(fmt::format("{} cannot be made: {}", shown_path(place.parent),
                                          made.error().without_context()));
    }
    auto parent = open_parent(place);
    if (!parent) return base::fail(fmt::format("{}: {}", shown_path(place.parent), parent.error().without_context()));
    Place aside = place_of(backup);
    if (existed) {
        // The backup's whole path must be free. The rename below places it by its last name inside
        // the folder's parent, so the backup is expected to share that parent.
        if (TRY(look_at(backup)) != Found::nothing)
            return base::fail(fmt::format("{} is in the way: move it first", shown_path(backup)));
        if (auto moved = base::sys::renameat2(parent->get(), place.name.c_str(), parent->get(), aside.name.c_str(),
                                              RENAME_NOREPLACE);
            !moved)
            return base::fail(fmt::format("{} cannot be moved aside: {}", shown_path(folder),
                                          moved.error().without_context()));
    }
    if (::symlinkat(target.c_str(), parent->get(), place.name.c_str()) != 0) {
        int err = errno;
        // errno is saved first because this rename may change it. The rename's own result is
        // ignored.
        if (existed)
            (void)base::sys::renameat2(parent->get(), aside.name.c_str(), parent->get(), place.name.c_str(),
                                       RENAME_NOREPLACE);
        return base::fail(fmt::format("{} cannot lead to the disk: {}", shown_path(folder), text_of(err)));
    }
    return existed;
}

base::Result<void> make_link(const std::string& folder, const std::string& target) {
    Place place = place_of(folder);
    auto parent = open_parent(place);
    // The error is passed on as it came, with no message added.
    if (!parent) return std::unexpected(parent.error());
    if (::symlinkat(target.c_str(), parent->get(), place.name.c_str()) != 0) return base::fail_errno();
    return {};
}

base::Result<void> remove_link(const std::string& folder) {
    Place place = place_of(folder);
    auto parent = open_parent(place);
    if (!parent) return std::unexpected(parent.error());
    struct stat st{};
    if (::fstatat(parent->get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail_errno();
    // Anything that is not a link is refused with EISDIR, so a real folder is never unlinked.
    if (!S_ISLNK(st.st_mode)) return std::unexpected(base::Error::system(EISDIR));
    TRY(base::sys::unlinkat(parent->get(), place.name.c_str(), 0));
    return {};
}

base::Result<bool> restore_backup(const std::string& backup, const std::string& folder) {
    Place from = place_of(backup);
    Place to = place_of(folder);
    auto from_parent = open_parent(from);
    if (!from_parent) {
        // A missing parent of the backup means there is nothing left to put back.
        if (from_parent.error().code == ENOENT) return false;
        return std::unexpected(from_parent.error());
    }
    auto to_parent = open_parent(to);
    if (!to_parent) return std::unexpected(to_parent.error());
    auto moved = base::sys::renameat2(from_parent->get(), from.name.c_str(), to_parent->get(), to.name.c_str(),
                                      RENAME_NOREPLACE);
    if (moved) return true;
    int err = moved.error().code;
    if (err == EEXIST) return false;  // something stands there now: the backup stays
    if (err == ENOENT) {
        // ENOENT may come from either side, so it counts as a gone backup only if the backup
        // itself is missing. Otherwise the error is passed on.
        struct stat st{};
        if (::fstatat(from_parent->get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return false;
    }
    return std::unexpected(moved.error());
}

}  // namespace user
