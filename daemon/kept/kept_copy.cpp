#include "daemon/kept/kept_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "base/fd.h"
#include "base/sys.h"
#include "files/archive_restore.h"
#include "files/archive_scan.h"
#include "files/archive_writer.h"
#include "files/stream.h"

namespace daemon {

namespace {

std::string folder_above(const std::string& folder) {
    auto slash = folder.rfind('/');
    return slash == 0 ? "/" : folder.substr(0, slash);
}

// The saved folder, made (0700) when missing with its parent synced.
base::Result<base::Fd> open_saved_folder(const std::string& folder) {
    auto opened = base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (opened || opened.error().code != ENOENT) return opened;
    std::string above = folder_above(folder);
    if (auto made = base::sys::make_dirs(above, 0700); !made)
        return base::fail(fmt::format("{} cannot be made: {}", folder, made.error().message));
    if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST)
        return base::fail(fmt::format("{} cannot be made: {}", folder, base::system_error_text(errno)));
    auto parent = base::sys::open_at(AT_FDCWD, above.c_str(), O_RDONLY | O_DIRECTORY);
    if (!parent || ::fsync(parent->get()) < 0)
        return base::fail(fmt::format("{} cannot be made for sure: {}", folder,
                                      parent ? base::system_error_text(errno) : parent.error().message));
    return base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
}

base::Result<void> write_and_check(int root, int saved, const std::string& name, const About& about,
                                   uint64_t inode_limit) {
    base::Fd out = TRY(base::sys::open_at(saved, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    files::FdSink sink(out.get());
    TRY(files::write_disk_archive(root, sink, about.disk_size, inode_limit, about_text(about), about.saved_at));
    TRY(sink.flush());
    if (::fsync(out.get()) < 0) return base::fail_errno();
    out.reset();
    base::Fd in = TRY(base::sys::open_at(saved, name.c_str(), O_RDONLY | O_NOFOLLOW));
    files::FdSource source(in.get());
    TRY(files::scan_disk_archive(source));
    return {};
}

}  // namespace

base::Result<About> write_kept_copy(int root, std::string_view key, uint32_t copies, uint64_t id, uint64_t saved_at,
                                    const std::string& folder) {
    if (!valid_copy_key(key)) return base::fail("the disk has no key to save its files by");
    struct statfs fs;
    if (::fstatfs(root, &fs) < 0)
        return base::fail(fmt::format("its size cannot be read: {}", base::system_error_text(errno)));
    uint64_t unit = fs.f_frsize ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
    About about{id, saved_at, unit * static_cast<uint64_t>(fs.f_blocks)};

    base::Fd saved = TRY(open_saved_folder(folder));
    std::string name = fmt::format("{}.tar.new", key);
    if (auto written = write_and_check(root, saved.get(), name, about, fs.f_files); !written)
        return base::fail(fmt::format("its files could not be saved: {}", written.error().message));
    TRY(rotate_copies(folder, key, copies));
    return about;
}

base::Result<void> bring_back_copy(const std::string& folder, const std::string& name, int root) {
    auto restored = [&]() -> base::Result<void> {
        base::Fd saved = TRY(base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY));
        base::Fd copy = TRY(base::sys::open_at(saved.get(), name.c_str(), O_RDONLY | O_NOFOLLOW));
        files::FdSource source(copy.get());
        return files::restore_disk_archive(source, root, true);
    }();
    if (!restored)
        return base::fail(fmt::format("its saved files could not all be brought back: {}", restored.error().message));
    return {};
}

}  // namespace daemon
