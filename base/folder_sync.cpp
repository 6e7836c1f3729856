/*
 * Flushes folders, and makes folder chains the way mkdir -p does, flushing each new folder's
 * parent so that its entry lasts a power cut.
 */
#include "base/folder_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/path_components.h"
#include "base/sys.h"

namespace base {

Result<void> sync_folder(int folder) {
    if (::fsync(folder) < 0) return fail_errno();
    return {};
}

Result<void> sync_folder_at(const std::string& path) {
    Fd folder = TRY(sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY));
    return sync_folder(folder.get());
}

Result<void> make_dirs_synced(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    // Each prefix that ends before a slash is made in turn, and then the whole path: "a/b" makes
    // "a" and then "a/b". A leading slash is skipped because i starts at 1.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), mode) < 0) {
            // A prefix that already exists is not flushed again; only the full path is checked to
            // be a folder, at the end.
            if (errno == EEXIST) continue;
            return fail_errno();
        }
        // A prefix without a slash has "." as its parent, so the working folder is flushed.
        TRY(sync_folder_at(split_last(prefix, ".").first));
    }
    struct stat st;
    if (::stat(path.c_str(), &st) < 0) return fail_errno();
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::system(ENOTDIR));
    return {};
}

}  // namespace base
