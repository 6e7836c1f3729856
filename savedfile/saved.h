// Saved-disk files: a disk's files written by the user into a file of their
// own, locked with a password unless they decline, and read back through
// twice: once to check every byte before any disk is touched, then again
// into the disk the caller prepared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"
#include "savedfile/cipher.h"
#include "savedfile/header.h"
#include "files/archive_scan.h"
#include "protocol/records.h"

namespace savedfile {

inline constexpr std::string_view kLockedWithPassword = "the file is locked with a password";
inline constexpr std::string_view kWrongPassword = "wrong password";
inline constexpr std::string_view kTooBigForDisk = "its files take more than the disk they were saved from held";
inline constexpr std::string_view kChangedAsRead = "the file changed as it was read";

// Told how far a long pass has come: `done` of `total` bytes. A failure it
// returns stops the pass, which then fails with that very error (how a
// command the user interrupts gives up).
using WorkProgress = std::function<base::Result<void>(uint64_t done, uint64_t total)>;

// The archive's first record in a saved-disk file.
struct SavedRecord {
    std::optional<std::string> name;  // none when the file names no disk
    protocol::Access access = protocol::Access::me;
    bool operator==(const SavedRecord&) const = default;
};

// {"name":...,"access":"all"|"me"}.
std::string saved_record_json(std::string_view name, protocol::Access access);
// Lenient: whatever is missing or not understood keeps its default.
SavedRecord read_saved_record(std::string_view json);

// Writes the files below `root` (a handle of the disk's root) into `path`,
// mode 0600; the file must not exist unless `force`. An existing file fails
// with EEXIST in the error's code. The file is written under a name of its
// own beside `path`, synced and read back whole, and only then takes the
// name: a failure leaves no new file, and a file saved over stays as it was.
// `progress` hears of the archive's bytes against the bytes the disk's files
// hold, and once more just before the file takes its name.
base::Result<void> write_saved_disk(int root, const protocol::Disk& disk, const std::string& path,
                                    std::optional<std::string_view> password, bool force,
                                    const WorkProgress& progress = {});

// Only the header, judged: enough to tell the user what the file is before
// asking for a password.
base::Result<SavedDiskHeader> read_saved_disk_header(const std::string& path);

// A saved-disk file read through and checked once.
class SavedDiskFile {
public:
    const SavedDiskHeader& header() const { return header_; }
    const SavedRecord& record() const { return record_; }
    const files::ArchiveScan& scan() const { return scan_; }

    // Whether the file is still the one read in the first pass: the same
    // open file, unchanged, and still the one at its path. Fails with "the
    // file changed as it was read"; a caller about to clear a disk for the
    // files asks first.
    base::Result<void> check_unchanged() const;
    // The device the file lies on.
    dev_t device() const { return identity_.device; }

    // The second pass: the files into `root`, owned by the caller. Fails
    // with "the file changed as it was read" before touching root when the
    // file is not the one checked; a later failure leaves what was made.
    // `progress` hears of the file's bytes read against its size.
    base::Result<void> restore(int root, const WorkProgress& progress = {});

private:
    friend base::Result<SavedDiskFile> read_saved_disk(const std::string&, std::optional<std::string_view>,
                                                       const WorkProgress&);
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t mtime_s = 0;
        int64_t mtime_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    static base::Result<Identity> identity_of(int fd);

    std::string path_;
    base::Fd fd_;
    Identity identity_;
    HeaderBytes header_bytes_{};
    SavedDiskHeader header_;
    std::optional<Cipher> cipher_;
    SavedRecord record_;
    files::ArchiveScan scan_;
};

// The first pass: header, password, every chunk, the end record and the
// seal, and the archive's own scan. `progress` hears of the file's bytes
// read against its size.
base::Result<SavedDiskFile> read_saved_disk(const std::string& path, std::optional<std::string_view> password,
                                            const WorkProgress& progress = {});

namespace detail {
// Told the new file's descriptor once it is written and synced, before it is
// read back: where a test changes what lies on the device.
using BeforeReadBack = std::function<void(int fd)>;

// As write_saved_disk with another number of key iterations, so tests need
// not pay for the real one. Given `before_read_back`, the file is read back
// after the writing rather than beside it.
base::Result<void> write_saved_disk(int root, const protocol::Disk& disk, const std::string& path,
                                    std::optional<std::string_view> password, bool force, uint32_t iterations,
                                    const WorkProgress& progress = {}, const BeforeReadBack& before_read_back = {});
}  // namespace detail

}  // namespace savedfile
