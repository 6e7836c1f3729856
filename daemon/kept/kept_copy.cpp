#include "daemon/kept/kept_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "base/fd.h"
#include "base/file_system_space.h"
#include "base/folder_sync.h"
#include "base/path_components.h"
#include "base/sys.h"
#include "files/archive_restore.h"
#include "files/archive_scan.h"
#include "files/archive_writer.h"
#include "files/read_beside.h"
#include "files/stream.h"

namespace volimod {

namespace {

// The saved folder, made (0700) when missing with its parent synced.
base::Result<base::Fd> open_saved_folder(const std::string& folder) {
    auto opened = base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (opened || opened.error().code != ENOENT) return opened;
    std::string above = base::split_last(folder, "/").first;
    if (auto made = base::make_dirs_synced(above, 0700); !made)
        return base::fail(fmt::format("{} cannot be made: {}", folder, made.error().message));
    if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST)
        return base::fail(fmt::format("{} cannot be made: {}", folder, base::system_error_text(errno)));
    if (auto synced = base::sync_folder_at(above); !synced)
        return base::fail(fmt::format("{} cannot be made for sure: {}", folder, synced.error().message));
    return base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
}

// A failure of the copy's own file, told apart from one of the disk's files
// (which the archive names by their path).
base::Error copy_failure(const std::string& folder, const std::string& name, const base::Error& error) {
    return error.with_context(fmt::format("{}/{} cannot be written", folder, name));
}

// The copy's file, kept to the room it may take: what would go past it is
// refused before it is written.
class RoomSink : public files::Sink {
public:
    RoomSink(int fd, CopyRoom* room, files::WriteProgress* progress) : file_(fd, progress), room_(room) {}
    base::Result<void> write(std::string_view bytes) override {
        TRY(take(bytes.size()));
        return file_.write(bytes);
    }
    base::Result<uint64_t> copy_from(int fd, uint64_t offset, uint64_t length) override {
        TRY(take(length));
        uint64_t copied = TRY(file_.copy_from(fd, offset, length));
        // The archive fills a file that ended early with zeros, written apart.
        if (room_) room_->give_back(length - copied);
        return copied;
    }
    bool failed_writing() const override { return over_ || file_.failed_writing(); }
    bool over() const { return over_; }
    base::Result<void> flush() { return file_.flush(); }

private:
    base::Result<void> take(uint64_t size) {
        if (!room_) return {};
        auto taken = room_->take(size);
        if (!taken) over_ = true;
        return taken;
    }

    files::FdSink file_;
    CopyRoom* room_;
    bool over_ = false;
};

// The copy is scanned whole as it is written, through a descriptor of its
// own, on the other core; it counts only once it is also written and synced.
base::Result<void> write_and_check(int root, int saved, const std::string& folder, const std::string& name,
                                   const About& about, uint64_t inode_limit, CopyRoom* room) {
    auto opened = base::sys::open_at(saved, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!opened) return std::unexpected(copy_failure(folder, name, opened.error()));
    base::Fd out = std::move(*opened);
    base::Fd in = TRY(base::sys::open_at(saved, name.c_str(), O_RDONLY | O_NOFOLLOW));
    files::CheckBeside<files::ArchiveScan> check(in.get(), files::scan_disk_archive);
    RoomSink sink(out.get(), room, &check.progress());
    auto written = files::write_disk_archive(root, sink, about.disk_size, inode_limit, about_text(about), about.saved_at);
    if (written) written = sink.flush();
    check.progress().finish();
    if (!written && sink.over()) return written;
    if (!written && sink.failed_writing()) return std::unexpected(copy_failure(folder, name, written.error()));
    if (!written) return written;
    if (::fsync(out.get()) < 0) return std::unexpected(copy_failure(folder, name, base::Error::from_errno()));
    TRY(check.result());
    return {};
}

// What the copy takes at least: the disk's data, and a header for each name.
uint64_t least_copy_size(const struct statfs& fs) {
    uint64_t used = base::space_of(fs).used;
    uint64_t names = fs.f_files >= fs.f_ffree ? static_cast<uint64_t>(fs.f_files - fs.f_ffree) : 0;
    return used + names * 512;
}

}  // namespace

base::Result<About> write_kept_copy(int root, std::string_view key, uint32_t copies, uint64_t id, uint64_t saved_at,
                                    const std::string& folder, const std::optional<CopyOwner>& owner) {
    if (!valid_copy_key(key)) return base::fail("the disk has no key to save its files by");
    auto fs = base::sys::fstatfs(root);
    if (!fs) return base::fail(fmt::format("its size cannot be read: {}", base::system_error_text(fs.error().code)));
    About about{id, saved_at, base::space_of(*fs).size};

    base::Fd saved = TRY(open_saved_folder(folder));
    std::string name = fmt::format("{}.tar.new", key);
    // One left by a save that was cut off takes room the new one needs.
    (void)base::sys::unlinkat(saved.get(), name.c_str(), 0);
    std::unique_ptr<CopyRoom> room;
    if (owner) {
        CopyPlace place{saved.get(), folder, std::string(key), owner->owner, copies, owner->keys, owner->locks,
                        owner->ledger};
        auto found = room_for_copy(place, least_copy_size(*fs));
        if (!found) return base::fail(fmt::format("its files could not be saved: {}", found.error().message));
        room = std::move(*found);
    }
    auto written = write_and_check(root, saved.get(), folder, name, about, fs->f_files, room.get());
    if (!written) written = base::fail(fmt::format("its files could not be saved: {}", written.error().message));
    // Written whole, the copy is counted as the file it is from here on: as
    // it takes its name, a grant still held would count it twice.
    room.reset();
    if (written) written = rotate_copies(folder, key, copies);
    // A copy that did not become the last one only takes room: it goes.
    if (!written) (void)base::sys::unlinkat(saved.get(), name.c_str(), 0);
    if (!written) return std::unexpected(written.error());
    return about;
}

base::Result<void> bring_back_copy(const std::string& folder, const std::string& name, int root) {
    auto restored = [&]() -> base::Result<void> {
        base::Fd saved = TRY(base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY));
        base::Fd copy = TRY(base::sys::open_at(saved.get(), name.c_str(), O_RDONLY | O_NOFOLLOW));
        files::FdSource source(copy.get());
        return files::restore_disk_archive(source, root, files::Owners::archived);
    }();
    if (!restored)
        return base::fail(fmt::format("its saved files could not all be brought back: {}", restored.error().message));
    return {};
}

}  // namespace volimod
