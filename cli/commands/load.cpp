// `load`: a saved-disk file read through and checked, then its files put on
// a new disk or over the files of an existing one.
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_system_space.h"
#include "base/sys.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/commands/disk.h"
#include "cli/commands/disk_root.h"
#include "cli/output.h"
#include "cli/password.h"
#include "cli/fraction.h"
#include "cli/interrupts.h"
#include "savedfile/saved.h"

namespace cli {

namespace {

using protocol::DiskRef;
namespace request = protocol::request;
namespace answer = protocol::answer;

std::string header_failure(const std::string& file, const base::Error& error) {
    using savedfile::Fault;
    if (error.from_system()) return fmt::format("{} cannot be read: {}", file, error.message);
    if (error.is(Fault::not_saved_disk)) return fmt::format("{} is not a file a disk's files were saved to", file);
    if (error.is(Fault::another_version))
        return fmt::format("{} was saved by another version of Memvane, which this one cannot read", file);
    if (error.is(Fault::another_system))
        return fmt::format("{} was saved by Memvane for Windows and holds a Windows disk, which cannot be loaded here",
                           file);
    return fmt::format("{} cannot be loaded: {}", file, error.message);
}

// The two passes are one piece of work: the first reads the file through,
// the second into the disk, and the fraction shown counts both.
savedfile::WorkProgress pass_progress(Fraction& fraction, unsigned pass) {
    return [&fraction, pass](uint64_t done, uint64_t total) {
        uint64_t both = total > UINT64_MAX / 2 ? UINT64_MAX : 2 * total;
        fraction.show(whole_percent(pass == 1 ? done : total + done, both));
        return stop_if_interrupted();
    };
}

// The first pass, before any disk is touched. The password is needed only
// for it: the file keeps the key it opened.
base::Result<savedfile::SavedDiskFile> read_through(const std::string& file, std::optional<Password> password) {
    std::optional<std::string_view> secret;
    if (password) secret = password->text();
    Fraction fraction(fmt::format("Reading {}", file));
    fraction.show(0);
    auto saved = savedfile::read_saved_disk(file, secret, pass_progress(fraction, 1));
    fraction.end();
    if (saved) return saved;
    if (saved.error().is(savedfile::Fault::wrong_password)) return std::unexpected(std::move(saved).error());
    return base::fail(fmt::format("{} cannot be loaded: {}", file, saved.error().message));
}

base::Result<uint64_t> size_of(int root) {
    return TRY(base::file_system_space(root)).size;
}

// The files are restored with the user's rights straight into the root, so
// the root must be the user's to write, and nobody else's to change under
// the restore.
base::Result<void> check_root(int root) {
    if (::faccessat(root, "", W_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
        return base::fail("you may not make files at the root of the disk");
    struct stat st{};
    if (::fstat(root, &st) != 0) return base::fail_errno();
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return base::fail("others may change what is at the root of the disk: make it writable by you alone, or sticky");
    return {};
}

// Erasing the disk would take the file with it halfway through the restore.
base::Result<void> check_file_elsewhere(int root, const savedfile::SavedDiskFile& saved) {
    struct stat disk{};
    if (::fstat(root, &disk) == 0 && saved.device() == disk.st_dev)
        return base::fail("the file is on the disk itself: move it elsewhere first");
    return {};
}

base::Result<void> check_room_for_names(int root, const savedfile::SavedDiskFile& saved) {
    struct statfs fs = TRY(base::sys::fstatfs(root));
    if (fs.f_files != 0 && saved.scan().inodes > static_cast<uint64_t>(fs.f_files))
        return base::fail("the disk has room for fewer names than the files take");
    return {};
}

base::Result<void> grow_to(int root, const protocol::Disk& disk, uint64_t needed) {
    if (TRY(size_of(root)) >= needed) return {};
    TRY(answer_as<answer::Disk>(ask_expecting(request::Resize{DiskRef{disk.id}, needed})));
    return {};
}

base::Result<void> load_onto(const protocol::Disk& disk, std::string_view reference, savedfile::SavedDiskFile& saved,
                             const savedfile::WorkProgress& progress) {
    base::Fd root = TRY(open_disk_root(disk, reference));
    TRY(check_root(root.get()));
    TRY(check_file_elsewhere(root.get(), saved));
    TRY(check_room_for_names(root.get(), saved));
    uint64_t needed = saved.scan().data_bytes;
    TRY(grow_to(root.get(), disk, needed));
    // Checked again as the files come back; a file changed meanwhile must
    // not cost the disk its files first.
    TRY(saved.check_unchanged());
    // The last moment to stop with the disk's own files on it.
    if (interrupted()) return base::fail(fmt::format("nothing was loaded onto {}: interrupted", disk.name));
    TRY(answer_as<answer::Disk>(ask_expecting(request::Erase{DiskRef{disk.id}, true, disk.key})));
    TRY(grow_to(root.get(), disk, needed));
    auto restored = saved.restore(root.get(), progress);
    if (!restored)
        return base::fail(
            fmt::format("the files could not all be loaded onto {}: {}", disk.name, restored.error().message));
    TRY(ask_expecting(request::MakeFolders{DiskRef{disk.id}}));
    return {};
}

base::Result<void> fill_new_disk(const protocol::Disk& disk, savedfile::SavedDiskFile& saved,
                                 const savedfile::WorkProgress& progress) {
    base::Fd root = TRY(open_disk_root(disk, fmt::format("{}", disk.id)));
    return saved.restore(root.get(), progress);
}

// A disk made for the file and given back when its files do not come.
// An interrupt is such a failure too: the disk goes.
base::Result<protocol::Disk> load_onto_new_disk(savedfile::SavedDiskFile& saved, const savedfile::WorkProgress& progress) {
    protocol::DiskSpec spec;
    const auto& name = saved.record().name;
    spec.name = name && !name->empty() ? *name : "RAMDisk";
    spec.size = saved.header().disk_size;
    spec.access = saved.record().access;
    spec.copies = 2;
    protocol::Disk disk =
        TRY(answer_as<answer::Disk>(ask_expecting(request::Create{std::move(spec), false, true}))).disk;
    auto filled = fill_new_disk(disk, saved, progress);
    if (filled) return disk;
    auto ejected = answer_as<answer::Done>(ask_expecting(request::Eject{DiskRef{disk.id}, true, disk.key}));
    std::string what_became = ejected ? std::string("so the new disk is gone")
                                      : fmt::format("and the new disk {} could not be ejected", disk.name);
    return base::fail(fmt::format("the files could not be loaded, {}: {}", what_became, filled.error().message));
}

}  // namespace

Outcome run_command(const command::Load& load) {
    std::optional<FoundDisk> target;
    if (load.disk) target = TRY(find_status_disk(*load.disk));
    auto header = savedfile::read_saved_disk_header(load.file);
    if (!header) return base::fail(header_failure(load.file, header.error()));
    std::optional<Password> password;
    if (header->locked()) password = TRY(load.password_stdin ? read_password_stdin() : read_password_tty("Password: "));
    InterruptGuard guard;
    savedfile::SavedDiskFile saved = TRY(read_through(load.file, std::move(password)));

    Fraction fraction(fmt::format("Loading {}", load.file));
    fraction.show(50);
    auto progress = pass_progress(fraction, 2);
    protocol::Disk disk;
    if (target) {
        TRY(load_onto(target->disk, *load.disk, saved, progress));
        disk = target->disk;
    } else {
        disk = TRY(load_onto_new_disk(saved, progress));
    }
    fraction.end();
    if (target) put_redirects_right();
    done_line(fmt::format("Loaded the files of {} onto {}: {}", load.file, disk.name, disk.mount_point));
    return {};
}

}  // namespace cli
