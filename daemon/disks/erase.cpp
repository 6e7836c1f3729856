/*
 * Empties a folder's tree without removing the folder itself. Eraser keeps a stack of open levels,
 * each with its own getdents64 buffer. Files are unlinked as they are read, folders are entered,
 * and each folder is removed with AT_REMOVEDIR once its listing runs out. Past kMostOpenFolders
 * levels, a folder is instead renamed into the root, and the root is read again until a reading
 * moves nothing. Errors never stop the walk: the result reports a mount found inside first, then
 * the first other error.
 */
#include "daemon/disks/erase.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/retry.h"
#include "base/sys.h"

namespace volimod {

namespace {

using base::Fd;
using base::Result;

// RESOLVE_NO_XDEV makes opening a folder on another mount fail with EXDEV, which descend takes as
// a mount inside.
constexpr uint64_t kBeneathOnly =
    RESOLVE_NO_XDEV | RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr size_t kListingSize = 16384;

// One folder being emptied: its handle, what was read of it and not yet
// handled, and its name in the folder below it.
struct Level {
    Fd folder;
    std::string name;
    // Each level has its own buffer, so a parent's entries that are not yet handled survive while
    // a child is read.
    std::unique_ptr<char[]> listing = std::make_unique<char[]>(kListingSize);
    // at and size are byte offsets into listing. Once at reaches size, the next getdents64 call
    // refills the buffer.
    size_t at = 0;
    size_t size = 0;
};

struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

class Eraser {
public:
    Result<Erased> run(int root);

private:
    std::optional<Entry> next_entry(Level& level);
    void handle(const Entry& entry);
    void descend(const std::string& name);
    void move_to_root(const std::string& name);
    void unlink(int folder, const std::string& name, int flags);
    void remember(int err);

    // back() is the folder being read, and front() is always the root.
    std::vector<Level> levels_;
    // Only ever grows, so a name skipped after EEXIST is not tried again.
    uint64_t counter_ = 0;
    // Counts the folders renamed into the root since its last reading began.
    size_t moved_ = 0;
    bool mounted_inside_ = false;
    std::optional<base::Error> first_error_;
};

void Eraser::remember(int err) {
    if (err == ENOENT) return;  // gone meanwhile: nothing left to delete
    // An EBUSY error is taken to mean a mount is in the way, not a failure.
    if (err == EBUSY) {
        mounted_inside_ = true;
        return;
    }
    if (!first_error_) first_error_ = base::Error::system(err);
}

std::optional<Entry> Eraser::next_entry(Level& level) {
    for (;;) {
        if (level.at >= level.size) {
            ssize_t n = base::retry_interrupted(
                [&] { return ::getdents64(level.folder.get(), level.listing.get(), kListingSize); });
            if (n < 0) remember(errno);
            // A result of 0 is the end of the folder. After an error the level is also treated as
            // empty.
            if (n <= 0) return std::nullopt;
            level.at = 0;
            level.size = static_cast<size_t>(n);
        }
        auto* entry = reinterpret_cast<dirent64*>(level.listing.get() + level.at);
        level.at += entry->d_reclen;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        return Entry{std::string(name), entry->d_type};
    }
}

void Eraser::unlink(int folder, const std::string& name, int flags) {
    if (auto removed = base::sys::unlinkat(folder, name.c_str(), flags); !removed) remember(removed.error().code);
}

void Eraser::descend(const std::string& name) {
    // At the depth limit the folder is not opened. It is renamed into the root and emptied when
    // the root is read again.
    if (levels_.size() >= kMostOpenFolders) return move_to_root(name);
    auto opened = base::sys::openat2(levels_.back().folder.get(), name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathOnly);
    if (opened) {
        levels_.push_back(Level{std::move(*opened), name});
    } else if (opened.error().code == EXDEV) {
        mounted_inside_ = true;  // another file system: left alone
    } else {
        remember(opened.error().code);
    }
}

void Eraser::move_to_root(const std::string& name) {
    for (;;) {
        // RENAME_NOREPLACE never overwrites an existing entry. After EEXIST, the loop tries the
        // next number.
        std::string temporary = fmt::format(".volimo-erasing-{}", ++counter_);
        auto moved = base::sys::renameat2(levels_.back().folder.get(), name.c_str(), levels_.front().folder.get(),
                                          temporary.c_str(), RENAME_NOREPLACE);
        if (moved) {
            ++moved_;
            return;
        }
        if (moved.error().code != EEXIST) return remember(moved.error().code);
    }
}

void Eraser::handle(const Entry& entry) {
    switch (entry.type) {
    case DT_DIR:
        return descend(entry.name);
    case DT_REG:
    case DT_LNK:
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
        return unlink(levels_.back().folder.get(), entry.name, 0);
    // Any other type, DT_UNKNOWN included, is asked of statx without following a link.
    default:
        break;
    }
    auto st = base::sys::statx(levels_.back().folder.get(), entry.name.c_str(),
                               AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE);
    if (!st) return remember(st.error().code);
    if (S_ISDIR(st->stx_mode)) return descend(entry.name);
    unlink(levels_.back().folder.get(), entry.name, 0);
}

Result<Erased> Eraser::run(int root) {
    int mode = TRY(base::sys::status_flags(root));
    levels_.reserve(kMostOpenFolders);
    // A handle of its own, opened with the root's access mode, so reading and rewinding it leave
    // the caller's descriptor where it was.
    levels_.push_back(Level{TRY(base::sys::open_at(root, ".", (mode & O_ACCMODE) | O_DIRECTORY)), {}});
    while (!levels_.empty()) {
        if (auto entry = next_entry(levels_.back())) {
            handle(*entry);
            continue;
        }
        // The folder is empty, so it is removed from its parent. Because of the size check, the
        // root is never removed.
        if (levels_.size() > 1) {
            std::string name = std::move(levels_.back().name);
            levels_.pop_back();
            unlink(levels_.back().folder.get(), name, AT_REMOVEDIR);
            continue;
        }
        // The folders moved up to the root may lie behind the point where
        // its reading ended: read it again until a reading moves nothing.
        if (moved_ == 0) break;
        moved_ = 0;
        Level& top = levels_.back();
        if (::lseek(top.folder.get(), 0, SEEK_SET) < 0) {
            remember(errno);
            break;
        }
        top.at = top.size = 0;
    }
    // A mount inside outranks any error that was kept.
    if (mounted_inside_) return Erased::mounted_inside;
    if (first_error_) return std::unexpected(*first_error_);
    return Erased::done;
}

}  // namespace

Result<Erased> delete_tree(int root) { return Eraser().run(root); }

}  // namespace volimod
