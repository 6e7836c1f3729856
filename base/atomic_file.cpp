#include "base/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/folder_sync.h"
#include "base/listing.h"
#include "base/path_components.h"
#include "base/sys.h"

namespace base {

namespace {

std::atomic<unsigned long> temporary_counter{0};

// A path without a slash is taken in the working folder.
std::string folder_of(const std::string& path) { return split_last(path, ".").first; }
std::string name_of(const std::string& path) { return split_last(path, ".").second; }

// Moves a damaged file out of the way as "{path}.{seconds}.unreadable"; when
// a file was set aside under that name already (twice in one second), as
// "{path}.{seconds}-{n}.unreadable", so that no damaged file is ever lost.
void set_aside(const std::string& path) {
    auto seconds = static_cast<unsigned long long>(::time(nullptr));
    for (unsigned n = 0; n < 1000; ++n) {
        std::string aside = n == 0 ? fmt::format("{}.{}.unreadable", path, seconds)
                                   : fmt::format("{}.{}-{}.unreadable", path, seconds, n);
        auto moved = sys::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (moved) return;
        int code = moved.error().code;
        if (code == EINVAL) {
            // A file system without the flag: a name nothing holds yet will do.
            if (::access(aside.c_str(), F_OK) == 0) continue;
            ::rename(path.c_str(), aside.c_str());
            return;
        }
        if (code != EEXIST) return;
    }
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "{name}.{pid}-{n}.new", as atomic_replace names its temporaries.
bool is_temporary_of(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || !entry.ends_with(".new")) return false;
    entry.remove_prefix(name.size());
    entry.remove_suffix(4);
    if (!entry.starts_with('.')) return false;
    entry.remove_prefix(1);
    auto dash = entry.find('-');
    return dash != std::string_view::npos && all_digits(entry.substr(0, dash)) && all_digits(entry.substr(dash + 1));
}

}  // namespace

void remove_left_temporaries(const std::string& path) {
    std::string name = name_of(path);
    auto folder = sys::open_at(AT_FDCWD, folder_of(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (!folder) return;
    std::vector<std::string> left;
    (void)for_each_entry(folder->get(), [&](std::string_view entry, unsigned char) {
        if (is_temporary_of(entry, name)) left.emplace_back(entry);
        return true;
    });
    for (const std::string& entry : left) (void)sys::unlinkat(folder->get(), entry.c_str(), 0);
}

Result<void> atomic_replace(const std::string& path, std::string_view text, FileModes modes) {
    TRY(make_dirs_synced(folder_of(path), modes.folder));
    // The file is made and renamed in this folder, which is flushed after the
    // rename: only then is the new file there for sure, and the write done.
    Fd folder = TRY(sys::open_at(AT_FDCWD, folder_of(path).c_str(), O_RDONLY | O_DIRECTORY));
    std::string name = name_of(path);

    std::string temporary;
    Fd file;
    for (int tries = 0;; ++tries) {
        if (tries == 100) return fail("already exists");
        temporary = fmt::format("{}.{}-{}.new", name, ::getpid(), temporary_counter.fetch_add(1));
        auto opened = sys::open_at(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, modes.file);
        if (opened) {
            file = std::move(*opened);
            break;
        }
        if (opened.error().code != EEXIST) return std::unexpected(opened.error());
    }

    auto written = [&]() -> Result<void> {
        TRY(sys::write_all(file.get(), text));
        if (::fsync(file.get()) < 0) return fail_errno();
        if (::close(file.release()) < 0) return fail_errno();
        TRY(sys::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()));
        return {};
    }();
    if (!written) {
        file.reset();
        (void)sys::unlinkat(folder.get(), temporary.c_str(), 0);
        return written;
    }
    return sync_folder(folder.get());
}

bool load_state_file(const std::string& path, const std::function<bool(std::string_view)>& parse) {
    auto text = sys::read_file(path.c_str());
    if (!text && text.error().code == ENOENT) return false;
    bool accepted = false;
    if (text) {
        std::string_view view = *text;
        if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
        accepted = parse(view);
    }
    if (!accepted) set_aside(path);
    return accepted;
}

}  // namespace base
