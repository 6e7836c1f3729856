#include "savedfile/saved.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/file_system_space.h"
#include "base/folder_sync.h"
#include "base/path_components.h"
#include "base/sys.h"
#include "savedfile/chunk_stream.h"
#include "files/archive_restore.h"
#include "files/fault.h"
#include "files/archive_writer.h"
#include "files/read_beside.h"

namespace savedfile {

namespace {

// The file is the user's own choice, opened with the user's own rights: a
// link on the way is theirs to follow, as with any program they run.
constexpr uint64_t kUserPathResolve = 0;

uint64_t now_seconds() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec < 0 ? 0 : static_cast<uint64_t>(now.tv_sec);
}

// The file being written: a name of its own in the folder of the target,
// made exclusively, so that the user's file at the target stays as it was
// until the new one is whole.
struct Output {
    base::Fd folder;
    std::string target;  // the name in the folder
    std::string name;
    base::Fd fd;
};

std::atomic<unsigned> output_counter{0};

// What is at the target decides before anything is written: without force
// nothing may be there; with it, only a file to be replaced (a link there is
// refused, as it was when the file was opened without following it).
base::Result<void> check_target(int folder, const std::string& name, bool force) {
    if (name.empty()) return std::unexpected(base::Error::system(EISDIR));
    auto st = base::sys::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE);
    if (!st && st.error().code == ENOENT) return {};
    if (!st) return std::unexpected(st.error());
    if (!force) return std::unexpected(base::Error::system(EEXIST));
    if (S_ISLNK(st->stx_mode)) return std::unexpected(base::Error::system(ELOOP));
    if (S_ISDIR(st->stx_mode)) return std::unexpected(base::Error::system(EISDIR));
    return {};
}

base::Result<Output> open_output(const std::string& path, bool force) {
    auto [folder_path, target] = base::split_last(path, ".");
    Output out;
    out.folder = TRY(base::sys::openat2(AT_FDCWD, folder_path.c_str(), O_RDONLY | O_DIRECTORY, 0, kUserPathResolve));
    out.target = target;
    TRY(check_target(out.folder.get(), target, force));
    // Hidden, and short enough for any name the target may have.
    std::string stem = target.substr(0, 200);
    for (int tries = 0; tries < 100; ++tries) {
        out.name = fmt::format(".{}.{}-{}.saving", stem, ::getpid(), output_counter.fetch_add(1));
        auto fd = base::sys::openat2(out.folder.get(), out.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                                     0600, kUserPathResolve);
        if (fd) {
            out.fd = std::move(*fd);
            return out;
        }
        if (fd.error().code != EEXIST) return std::unexpected(fd.error());
    }
    return base::fail("no name for the new file is free beside it");
}

// The new file takes the target's name: over the old one only with force,
// else only while nothing has appeared there meanwhile.
base::Result<void> put_in_place(const Output& out, bool force) {
    if (force) {
        TRY(base::sys::renameat(out.folder.get(), out.name.c_str(), out.folder.get(), out.target.c_str()));
    } else {
        TRY(base::sys::renameat2(out.folder.get(), out.name.c_str(), out.folder.get(), out.target.c_str(),
                                 RENAME_NOREPLACE));
    }
    // The name is durable too; the file itself is synced already, and a
    // folder that cannot be synced leaves it in place all the same.
    (void)base::sync_folder(out.folder.get());
    return {};
}

// What the header and the archive need to know of the disk.
struct DiskFacts {
    uint64_t size = 0;
    uint64_t used = 0;  // what the files hold
    uint64_t inode_limit = 0;
    protocol::Access access = protocol::Access::me;
};

base::Result<DiskFacts> disk_facts(int root) {
    struct statfs fs = TRY(base::sys::fstatfs(root));
    struct stat st{};
    if (::fstat(root, &st) != 0) return base::fail_errno();
    base::FileSystemSpace space = base::space_of(fs);
    DiskFacts facts;
    facts.size = space.size;
    facts.used = space.used;
    facts.inode_limit = static_cast<uint64_t>(fs.f_files);
    facts.access = (st.st_mode & 07777) == 01777 ? protocol::Access::all : protocol::Access::me;
    return facts;
}

std::span<const unsigned char> checked_part(const HeaderBytes& bytes) {
    return std::span<const unsigned char>(bytes.data(), kCheckedHeaderBytes);
}

// Fills in the locked header's fields and returns the cipher of the file.
base::Result<Cipher> lock_header(SavedDiskHeader& header, std::string_view password, uint32_t iterations) {
    header.layout = kLayoutLocked;
    header.flags = kFlagLocked;
    header.iterations = iterations;
    TRY(base::sys::getrandom(header.salt.data(), header.salt.size()));
    TRY(base::sys::getrandom(header.nonce_prefix.data(), header.nonce_prefix.size()));
    auto key = TRY(derive_key(password, header.salt, iterations));
    auto cipher = TRY(Cipher::make(std::move(key), header.nonce_prefix));
    HeaderBytes bytes = encode_header(header);
    Bytes16 zeros{};
    Tag tag = TRY(cipher.seal(kKeyCheckCounter, checked_part(bytes), zeros.data(), header.key_check.data(),
                              zeros.size()));
    std::copy(tag.begin(), tag.end(), header.key_check_tag.begin());
    return cipher;
}

base::Result<std::pair<base::Fd, HeaderBytes>> open_input(const std::string& path) {
    auto fd = TRY(base::sys::openat2(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY, 0, kUserPathResolve));
    HeaderBytes bytes{};
    if (TRY(base::sys::read_exact(fd.get(), bytes.data(), bytes.size())) < bytes.size())
        return base::fail(std::string(kCutShort));
    return std::pair{std::move(fd), bytes};
}

// The file's bytes as a pass reads them, each chunk told to the caller's
// progress. What stopped the pass is kept, so that it is the failure the
// caller gets, whatever the readers above made of it.
class TellingSource : public files::Source {
public:
    TellingSource(files::Source& input, uint64_t total, const WorkProgress& progress)
        : input_(input), total_(total), progress_(progress) {}

    base::Result<size_t> read(char* data, size_t size) override {
        if (stopped_) return std::unexpected(*stopped_);
        size_t n = TRY(input_.read(data, size));
        done_ += n;
        if (progress_) {
            auto told = progress_(std::min(done_, total_), total_);
            if (!told) {
                stopped_ = told.error();
                return std::unexpected(*stopped_);
            }
        }
        return n;
    }

    // The pass's outcome, or what stopped it.
    template <class T>
    base::Result<T> outcome(base::Result<T> result) const {
        if (stopped_) return std::unexpected(*stopped_);
        return result;
    }

private:
    files::Source& input_;
    uint64_t total_;
    const WorkProgress& progress_;
    uint64_t done_ = kHeaderSize;  // the header is read before the pass
    std::optional<base::Error> stopped_;
};

// Whether the header's key check opens with the cipher's key.
bool key_opens(Cipher& cipher, const SavedDiskHeader& header, const HeaderBytes& bytes) {
    Bytes16 zeros{};
    Tag tag{};
    std::copy(header.key_check_tag.begin(), header.key_check_tag.end(), tag.begin());
    return cipher.open(kKeyCheckCounter, checked_part(bytes), header.key_check.data(), zeros.data(), zeros.size(), tag)
        .has_value();
}

base::Result<Cipher> unlock(const SavedDiskHeader& header, const HeaderBytes& bytes,
                            std::optional<std::string_view> password) {
    if (!password) return base::fail(std::string(kLockedWithPassword));
    auto key = TRY(derive_key(*password, header.salt, header.iterations));
    auto cipher = TRY(Cipher::make(std::move(key), header.nonce_prefix));
    if (!key_opens(cipher, header, bytes)) return base::fail(Fault::wrong_password, std::string(kWrongPassword));
    return cipher;
}

// The first pass over a file's bytes from its first chunk: every chunk, the
// end record and the seal, the archive's own scan, and the room its files
// need.
base::Result<files::ArchiveScan> check_chunks(files::Source& input, const HeaderBytes& bytes,
                                              const SavedDiskHeader& header, Cipher* cipher);

// When the archive code fails on bytes of its own making, the container's
// verdict on the rest of the file comes first: a damaged chunk of an open
// file reaches the archive before the end record can tell.
template <class T>
base::Result<T> container_first(base::Result<T> outcome, ChunkReader& reader) {
    if (!outcome && !files::is_damage(outcome.error())) return outcome;
    auto finished = reader.finish();
    if (!finished) return std::unexpected(finished.error());
    return outcome;
}

base::Result<files::ArchiveScan> scan_chunks(ChunkReader& reader, const SavedDiskHeader& header) {
    auto scan = TRY(container_first(files::scan_disk_archive(reader), reader));
    if (scan.data_bytes > header.disk_size) return base::fail(std::string(kTooBigForDisk));
    return scan;
}

base::Result<files::ArchiveScan> check_chunks(files::Source& input, const HeaderBytes& bytes,
                                              const SavedDiskHeader& header, Cipher* cipher) {
    auto reader = TRY(ChunkReader::make(input, bytes, header, cipher));
    return scan_chunks(reader, header);
}

// A file just written, read back from its start as a load would read it,
// with what its writer knows besides: the header must be the writer's byte
// for byte, and the end record read is returned for the caller to compare
// with the writer's. A locked file is then proven by its key check and its
// tags (Proof::tags), without the digest taken again; one not locked by its
// digest.
base::Result<EndRecord> read_back(files::Source& file, const HeaderBytes& bytes, const SavedDiskHeader& header,
                                  Cipher* cipher) {
    HeaderBytes on_disk{};
    for (size_t done = 0; done < on_disk.size();) {
        size_t n = TRY(file.read(reinterpret_cast<char*>(on_disk.data()) + done, on_disk.size() - done));
        if (n == 0) return base::fail(std::string(kCutShort));
        done += n;
    }
    if (on_disk != bytes) return base::fail(std::string(kFileDamaged));
    if (cipher && !key_opens(*cipher, header, on_disk)) return base::fail(std::string(kFileDamaged));
    auto reader = TRY(ChunkReader::make(file, bytes, header, cipher, cipher ? Proof::tags : Proof::digest));
    TRY(scan_chunks(reader, header));
    return reader.end_record();
}

// Writes the whole file into `out`, syncs it and reads it back as a load
// would: a file that could not be loaded is never put in place. The reading
// back goes on beside the writing, on the other core, with a cipher of its
// own; the file counts only once it is also written and synced. It need not
// wait for the stretches made durable as the file grows: it reads the
// file's own pages, the very ones the syncs send to the device, so reading
// them after a sync would prove nothing more; what the syncs prove, that
// the device has them, each sync's success and the last fsync's tell.
base::Result<void> write_and_check(int root, const protocol::Disk& disk, int out,
                                   std::optional<std::string_view> password, uint32_t iterations,
                                   const WorkProgress& progress, const detail::BeforeReadBack& before_read_back) {
    auto facts = TRY(disk_facts(root));
    SavedDiskHeader header;
    header.disk_size = facts.size;
    header.disk_key = disk_key_bytes(disk.key);
    header.saved_at = now_seconds();
    std::optional<Cipher> cipher, check_cipher;
    if (password) cipher = TRY(lock_header(header, *password, iterations));
    if (cipher) check_cipher = TRY(cipher->copy());
    HeaderBytes bytes = encode_header(header);
    Cipher* reading = check_cipher ? &*check_cipher : nullptr;
    files::CheckBeside<EndRecord> check(
        out, [&](files::Source& file) { return read_back(file, bytes, header, reading); },
        before_read_back ? files::CheckStart::after_writing : files::CheckStart::beside);
    auto sink = TRY(ChunkWriter::make(out, bytes, cipher ? &*cipher : nullptr, header.chunk_size, header.disk_size,
                                      &check.progress()));
    // The archive's bytes against what the files hold: near enough for a
    // fraction of the work, and never told as more than all of it.
    std::optional<base::Error> stopped;
    if (progress)
        sink.tell_sealed([&](uint64_t sealed) -> base::Result<void> {
            auto told = progress(std::min(sealed, facts.used), facts.used);
            if (!told) stopped = told.error();
            return told;
        });
    auto written = files::write_disk_archive(root, sink, facts.size, facts.inode_limit,
                                             saved_record_json(disk.name, facts.access), header.saved_at);
    if (stopped) return std::unexpected(*stopped);
    TRY(std::move(written));
    TRY(sink.finish());
    check.progress().finish();
    if (::fsync(out) != 0) return base::fail_errno();
    if (before_read_back) before_read_back(out);
    auto checked = check.result();
    if (checked && *checked != sink.end_record()) checked = base::fail(std::string(kFileDamaged));
    if (!checked) return base::fail(fmt::format("it does not read back: {}", checked.error().message));
    // The last word before the file takes its name.
    if (progress) TRY(progress(facts.used, facts.used));
    return {};
}

}  // namespace

std::string saved_record_json(std::string_view name, protocol::Access access) {
    nlohmann::ordered_json record;
    record["name"] = std::string(name);
    record["access"] = access == protocol::Access::all ? "all" : "me";
    // Names are the daemon's and valid text; replace rather than throw if not.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SavedRecord read_saved_record(std::string_view json) {
    SavedRecord record;
    try {
        auto parsed = nlohmann::json::parse(json, nullptr, false);
        if (!parsed.is_object()) return record;
        if (auto name = parsed.find("name"); name != parsed.end() && name->is_string())
            record.name = name->get<std::string>();
        if (auto access = parsed.find("access"); access != parsed.end() && *access == "all")
            record.access = protocol::Access::all;
    } catch (const std::exception&) {
        return SavedRecord{};
    }
    return record;
}

namespace detail {

base::Result<void> write_saved_disk(int root, const protocol::Disk& disk, const std::string& path,
                                    std::optional<std::string_view> password, bool force, uint32_t iterations,
                                    const WorkProgress& progress, const BeforeReadBack& before_read_back) {
    Output out = TRY(open_output(path, force));
    auto written = write_and_check(root, disk, out.fd.get(), password, iterations, progress, before_read_back);
    out.fd.reset();
    if (written) written = put_in_place(out, force);
    // A save that failed leaves nothing: the new file goes, the old stays.
    if (!written) (void)base::sys::unlinkat(out.folder.get(), out.name.c_str(), 0);
    return written;
}

}  // namespace detail

base::Result<void> write_saved_disk(int root, const protocol::Disk& disk, const std::string& path,
                                    std::optional<std::string_view> password, bool force,
                                    const WorkProgress& progress) {
    return detail::write_saved_disk(root, disk, path, password, force, kIterations, progress);
}

base::Result<SavedDiskHeader> read_saved_disk_header(const std::string& path) {
    auto [fd, bytes] = TRY(open_input(path));
    return decode_header(bytes);
}

base::Result<SavedDiskFile::Identity> SavedDiskFile::identity_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return base::fail_errno();
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

base::Result<SavedDiskFile> read_saved_disk(const std::string& path, std::optional<std::string_view> password,
                                            const WorkProgress& progress) {
    SavedDiskFile file;
    file.path_ = path;
    auto [fd, bytes] = TRY(open_input(path));
    file.fd_ = std::move(fd);
    file.identity_ = TRY(SavedDiskFile::identity_of(file.fd_.get()));
    file.header_bytes_ = bytes;
    file.header_ = TRY(decode_header(bytes));
    if (file.header_.locked()) file.cipher_ = TRY(unlock(file.header_, bytes, password));

    files::FdSource file_input(file.fd_.get());
    TellingSource input(file_input, static_cast<uint64_t>(file.identity_.size), progress);
    file.scan_ = TRY(input.outcome(check_chunks(input, bytes, file.header_, file.cipher_ ? &*file.cipher_ : nullptr)));
    file.record_ = read_saved_record(file.scan_.first_record);
    return file;
}

base::Result<void> SavedDiskFile::check_unchanged() const {
    auto now = identity_of(fd_.get());
    auto again = base::sys::openat2(AT_FDCWD, path_.c_str(), O_RDONLY | O_NOCTTY, 0, kUserPathResolve);
    if (!now || !again || *now != identity_) return base::fail(std::string(kChangedAsRead));
    auto at_path = identity_of(again->get());
    if (!at_path || *at_path != identity_) return base::fail(std::string(kChangedAsRead));
    return {};
}

base::Result<void> SavedDiskFile::restore(int root, const WorkProgress& progress) {
    TRY(check_unchanged());
    if (::lseek(fd_.get(), static_cast<off_t>(kHeaderSize), SEEK_SET) < 0) return base::fail_errno();
    files::FdSource file_input(fd_.get());
    TellingSource input(file_input, static_cast<uint64_t>(identity_.size), progress);
    auto reader = TRY(ChunkReader::make(input, header_bytes_, header_, cipher_ ? &*cipher_ : nullptr));
    return input.outcome(container_first(files::restore_disk_archive(reader, root, files::Owners::caller), reader));
}

}  // namespace savedfile
