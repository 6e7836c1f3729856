/*
 * Lists the folders directly inside the media root, opens each without following links, lists that
 * folder's entries, and hands every entry to remove_leftover_folder along with the holder's
 * handle. clean_up_left_over_folders runs the same walk through soon with a time limit. Any folder
 * that cannot be opened is skipped, and the walk goes on to the next one.
 */
#include "daemon/disks/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <vector>

#include "base/listing.h"
#include "base/sys.h"
#include "daemon/disks/make.h"
#include "daemon/disks/places.h"
#include "daemon/support/soon.h"

namespace volimod {

namespace {

base::Result<base::Fd> open_folder(int dir, const char* path) {
    return base::sys::openat2(dir, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                              RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// The folders in an open folder; the handle is used up.
std::vector<std::string> folders_in(base::Fd folder) {
    std::vector<std::string> names;
    (void)base::for_each_entry(folder.get(), [&](std::string_view name, unsigned char type) {
        // Some file systems give no type in the listing, so unknown entries are kept and
        // remove_leftover_folder decides what they are.
        if (type == DT_DIR || type == DT_UNKNOWN) names.emplace_back(name);
        return true;
    });
    return names;
}

}  // namespace

void remove_left_over_folders(const std::string& media_root) {
    auto root = open_folder(AT_FDCWD, media_root.c_str());
    if (!root) return;
    int root_fd = root->get();
    // folders_in uses up the handle it is given, so the listing reads a second handle. That keeps
    // root_fd open for the openat2 calls made from it in the loop.
    auto copy = base::sys::openat2(root_fd, ".", O_RDONLY | O_DIRECTORY, 0, 0);
    if (!copy) return;
    for (const std::string& name : folders_in(std::move(*copy))) {
        auto holder = open_folder(root_fd, name.c_str());
        if (!holder) continue;
        auto listing = base::sys::openat2(holder->get(), ".", O_RDONLY | O_DIRECTORY, 0, 0);
        if (!listing) continue;
        for (const std::string& entry : folders_in(std::move(*listing))) remove_leftover_folder(holder->get(), entry);
    }
}

void clean_up_left_over_folders(std::chrono::milliseconds limit) {
    std::string root = media_root();
    (void)soon([root] {
        remove_left_over_folders(root);
        return true;
    }, limit);
}

}  // namespace volimod
