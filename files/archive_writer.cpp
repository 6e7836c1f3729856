#include "files/archive_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/listing.h"
#include "base/sys.h"
#include "files/archive_entry.h"
#include "files/archive_records.h"
#include "files/tar_format.h"
#include "files/xattrs.h"

namespace files {

namespace {

using base::Result;

constexpr uint64_t kResolveInside =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
constexpr uint64_t kEntryCost = 1024;
constexpr uint64_t kAttributeOverhead = 40;
constexpr int kDepthAllowance = 256;
constexpr uint64_t kLinkTargetInInode = 127;  // longer targets take a page of their own

// Errors meaning the entry was removed, replaced or is a mount point.
bool vanished(int code) {
    return code == ENOENT || code == ENXIO || code == EXDEV || code == ENOTDIR || code == ELOOP;
}

base::Error at_path(const std::string& path, const base::Error& error) {
    return error.with_context(path.empty() ? "." : path);
}

std::string child_path(const std::string& parent, std::string_view name) {
    return parent.empty() ? std::string(name) : fmt::format("{}/{}", parent, name);
}

uint64_t attribute_cost(const std::vector<Attribute>& attributes) {
    uint64_t sum = 0;
    for (const auto& a : attributes) sum += a.name.size() + a.value.size() + kAttributeOverhead;
    return sum;
}

Result<struct ::statx> status_of(int fd) {
    return base::sys::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS);
}

// Opens `name` below `dir`, never leaving the disk nor following links.
Result<base::Fd> open_inside(int dir, const char* name, uint64_t flags) {
    if (!(flags & O_PATH)) flags |= O_LARGEFILE;
    return base::sys::openat2(dir, name, flags | O_NOFOLLOW, 0, kResolveInside);
}

Result<base::Fd> open_file(int dir, const char* name) {
    auto fd = open_inside(dir, name, O_RDONLY | O_NOATIME | O_NONBLOCK);
    // O_NOATIME is only for the file's owner (or a capable caller).
    if (!fd && fd.error().code == EPERM) fd = open_inside(dir, name, O_RDONLY | O_NONBLOCK);
    return fd;
}

// The stretches of the file that hold data, found with SEEK_DATA/SEEK_HOLE
// and cut at `size` so a file that grows is taken as it was.
Result<std::vector<Part>> data_parts(int fd, uint64_t size) {
    std::vector<Part> parts;
    if (size == 0) return parts;
    // Most files have no hole: one look tells, where the whole walk below
    // takes two.
    off_t first_hole = ::lseek(fd, 0, SEEK_HOLE);
    if (first_hole >= 0 && static_cast<uint64_t>(first_hole) >= size) {
        parts.push_back({0, size});
        return parts;
    }
    uint64_t at = 0;
    while (at < size) {
        off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        if (data < 0) return base::fail_errno();
        if (static_cast<uint64_t>(data) >= size) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0 && errno == ENXIO) break;
        if (hole < 0) return base::fail_errno();
        uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
        parts.push_back({static_cast<uint64_t>(data), end - static_cast<uint64_t>(data)});
        at = end;
    }
    return parts;
}

// Files up to this size are read whole before their header is written.
constexpr uint64_t kReadFirstUpTo = 64 << 10;

// Reads the first `size` bytes of the file; false when it ended sooner.
Result<bool> read_whole(int fd, char* out, uint64_t size) {
    return TRY(base::sys::pread_exact(fd, out, size, 0)) == size;
}

// Whether some page of the file's bytes holds nothing but zeros: a hole
// reads as zeros, so only then may the file have one.
bool has_zero_page(const char* data, uint64_t size, uint64_t page) {
    for (uint64_t at = 0; at < size; at += page) {
        const char* p = data + at;
        uint64_t n = std::min(page, size - at);
        if (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0) return true;
    }
    return false;
}

Result<std::string> link_target(int fd) {
    std::string target(PATH_MAX + 1, '\0');
    ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    if (n < 0) return base::fail_errno();
    target.resize(static_cast<size_t>(n));
    return target;
}

class ArchiveWriter {
public:
    ArchiveWriter(Sink& sink, uint64_t disk_size, uint64_t inode_limit, uint64_t saved_at);
    Result<void> write(int root, std::string_view first_record);

private:
    struct Budget {
        std::optional<uint64_t> left;  // nothing: no limit
        bool take(uint64_t amount) {
            if (!left) return true;
            if (amount > *left) return false;
            *left -= amount;
            return true;
        }
    };

    Result<void> emit(std::string_view bytes);
    Result<void> emit_block(const tar::Block& block) { return emit(std::string_view(block.data(), block.size())); }
    Result<void> emit_zeros(uint64_t count);
    Result<void> charge(uint64_t inode_space, uint64_t pages);
    Result<void> write_header(const tar::EntryHeader& header, const std::string& records);
    Result<void> write_file_data(int fd, const std::string& path, const std::vector<Part>& parts, uint64_t total);
    Result<std::vector<Attribute>> read_root_attributes(int root);
    Result<void> write_root(int root);

    Result<void> walk(int dir, const std::string& path, int allowance);
    Result<void> walk_entry(int dir, const std::string& parent, const struct ::statx& parent_status,
                            std::string_view name, unsigned char type, int allowance);
    Result<void> write_directory(const std::string& path, const struct ::statx& st,
                                 const std::vector<Attribute>& attributes);
    Result<bool> write_if_linked(const std::string& path, const struct ::statx& st);
    Result<void> write_file(int fd, const std::string& path, const struct ::statx& st);
    Result<void> write_symlink(int fd, const std::string& path, const struct ::statx& st);
    // The bytes of a small file without holes, read whole; none when it
    // is larger, may have holes, or changed size as it was read.
    Result<std::optional<std::string_view>> read_small_file(int fd, uint64_t size);

    Sink& sink_;
    uint64_t saved_at_;
    uint64_t page_size_;
    Budget bytes_;
    Budget pages_;
    Budget inode_space_;
    uint64_t security_cost_ = 0;
    std::unordered_map<uint64_t, std::string> first_paths_;  // inode → path first written
};

tar::EntryHeader header_for(const std::string& path, char typeflag, const struct ::statx& st) {
    tar::EntryHeader h;
    h.name = path;
    h.typeflag = typeflag;
    h.mode = st.stx_mode & 07777;
    h.uid = st.stx_uid;
    h.gid = st.stx_gid;
    h.mtime = st.stx_mtime.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.stx_mtime.tv_sec);
    h.atime = st.stx_mtime.tv_nsec;
    return h;
}

std::string attribute_records(const std::vector<Attribute>& attributes) {
    std::string out;
    for (const auto& a : attributes) out += tar::pax_record(kAttributeKey, attribute_value(a));
    return out;
}

std::string mtime_record(const struct ::statx& st) {
    if (st.stx_mtime.tv_sec >= 0) return {};
    // The magnitude of a negative 64-bit number, spelled without overflow.
    uint64_t magnitude = 0 - static_cast<uint64_t>(st.stx_mtime.tv_sec);
    return tar::pax_record(kMtimeKey, fmt::format("-{}", magnitude));
}

ArchiveWriter::ArchiveWriter(Sink& sink, uint64_t disk_size, uint64_t inode_limit, uint64_t saved_at)
    : sink_(sink), saved_at_(saved_at), page_size_(page_size()) {
    constexpr uint64_t kSlack = 64 << 20;
    if (disk_size <= (UINT64_MAX - kSlack) / 2) bytes_.left = 2 * disk_size + kSlack;
    pages_.left = disk_size / page_size_ + (disk_size % page_size_ != 0);
    if (inode_limit != 0 && inode_limit <= UINT64_MAX / 1024) inode_space_.left = inode_limit * 1024;
}

Result<void> ArchiveWriter::emit(std::string_view bytes) {
    if (!bytes_.take(bytes.size())) return base::fail(std::string(kTooLargeMessage));
    return sink_.write(bytes);
}

Result<void> ArchiveWriter::emit_zeros(uint64_t count) {
    static const char zeros[tar::kBlock] = {};
    while (count > 0) {
        uint64_t n = std::min<uint64_t>(count, sizeof zeros);
        TRY(emit(std::string_view(zeros, n)));
        count -= n;
    }
    return {};
}

Result<void> ArchiveWriter::charge(uint64_t inode_space, uint64_t pages) {
    if (!inode_space_.take(inode_space) || !pages_.take(pages)) return base::fail(std::string(kGrewMessage));
    return {};
}

// What the reader would refuse is refused here first, naming the file, so
// that no archive is written that cannot be read back.
Result<void> within_reader_bounds(std::string_view path, std::string_view linkname, const std::string& records) {
    auto refused = [&](std::string_view why) {
        return base::fail(fmt::format("{}: {}", path.empty() ? "." : path, why));
    };
    if (records.size() > tar::kRecordsLimit) return refused(kTooManyRecordsMessage);
    if (path.size() + 1 > tar::kLongNameLimit || linkname.size() + 1 > tar::kLongNameLimit)
        return refused(kNameTooLongMessage);
    return {};
}

// The pax header (when there are records), the long names, then the header.
Result<void> ArchiveWriter::write_header(const tar::EntryHeader& header, const std::string& records) {
    TRY(within_reader_bounds(header.name, header.linkname, records));
    if (!records.empty()) {
        TRY(emit_block(tar::pax_header(records.size())));
        TRY(emit(records));
        TRY(emit_zeros(tar::padded(records.size()) - records.size()));
    }
    auto long_name = [&](char type, std::string_view name) -> Result<void> {
        if (name.size() <= tar::kName.length) return {};
        TRY(emit_block(tar::long_name_header(type, name.size() + 1)));
        TRY(emit(name));
        return emit_zeros(tar::padded(name.size() + 1) - name.size());
    };
    TRY(long_name('K', header.linkname));
    TRY(long_name('L', header.name));
    return emit_block(tar::gnu_header(header));
}

Result<void> ArchiveWriter::write_file_data(int fd, const std::string& path, const std::vector<Part>& parts,
                                            uint64_t total) {
    for (const auto& part : parts) {
        if (!bytes_.take(part.length)) return base::fail(std::string(kTooLargeMessage));
        auto copied = sink_.copy_from(fd, part.offset, part.length);
        // A failure of the sink is not the file's: it goes up without its name.
        if (!copied && sink_.failed_writing()) return std::unexpected(copied.error());
        if (!copied) return std::unexpected(at_path(path, copied.error()));
        // A file that shrank meanwhile is filled up with zeros, so the data
        // keeps the length its header announced.
        for (uint64_t missing = part.length - *copied; missing > 0;) {
            static const char zeros[4096] = {};
            uint64_t n = std::min<uint64_t>(missing, sizeof zeros);
            TRY(sink_.write(std::string_view(zeros, n)));  // already taken from the byte limit
            missing -= n;
        }
    }
    return emit_zeros(tar::padded(total) - total);
}

Result<std::vector<Attribute>> ArchiveWriter::read_root_attributes(int root) {
    std::vector<Attribute> read;
    for (auto& name : TRY(list_attributes(root))) {
        if (name.starts_with("security.")) {
            // Only their size matters: the disk pays for them in every inode.
            if (auto size = TRY(attribute_size(root, name))) security_cost_ += name.size() + *size + kAttributeOverhead;
            continue;
        }
        if (auto value = TRY(read_attribute(root, name))) read.push_back({std::move(name), std::move(*value)});
    }
    return read;
}

Result<void> ArchiveWriter::write_root(int root) {
    auto read = read_root_attributes(root);
    if (!read) return std::unexpected(at_path("", read.error()));
    TRY(charge(kEntryCost + security_cost_ + attribute_cost(*read), 0));
    std::vector<Attribute> archived;
    for (auto& a : *read)
        if (is_archived_attribute(a.name)) archived.push_back(std::move(a));
    std::string records = attribute_records(archived);
    if (records.empty()) return {};
    TRY(within_reader_bounds("", "", records));
    TRY(emit_block(tar::pax_header(records.size())));
    TRY(emit(records));
    return emit_zeros(tar::padded(records.size()) - records.size());
}

Result<void> ArchiveWriter::write(int root, std::string_view first_record) {
    // A fresh handle: the caller's may be path-only, and a listing needs
    // its own position.
    auto opened = base::sys::open_at(root, ".", O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(at_path("", opened.error()));
    base::Fd dir = std::move(*opened);
    TRY(write_root(dir.get()));

    tar::EntryHeader first;
    first.name = kFirstEntryName;
    first.mode = 0600;
    first.size = first_record.size();
    first.mtime = saved_at_;
    TRY(write_header(first, {}));
    TRY(emit(first_record));
    TRY(emit_zeros(tar::padded(first_record.size()) - first_record.size()));

    TRY(walk(dir.get(), "", kDepthAllowance));

    // The end: neither the marker nor the empty last entry is charged to
    // the disk, but both pass the byte limit like everything else.
    std::string end = tar::pax_record(kEndKey, "1");
    tar::EntryHeader last;
    last.name = kFirstEntryName;
    last.mode = 0600;
    last.mtime = saved_at_;
    TRY(write_header(last, end));
    return emit_zeros(2 * tar::kBlock);
}

// `dir` is a handle of the writer's own (the root's is reopened), so its
// position is the listing's alone.
Result<void> ArchiveWriter::walk(int dir, const std::string& path, int allowance) {
    auto parent_status = status_of(dir);
    if (!parent_status) return std::unexpected(at_path(path, parent_status.error()));
    std::unordered_set<std::string> seen;
    // An entry's failure carries its own path; the listing's, the folder's.
    Result<void> walked;
    auto listed = base::for_each_entry(dir, [&](std::string_view name, unsigned char type) {
        // A listing can give a name twice when the folder changes under it.
        if (!seen.emplace(name).second) return true;
        walked = walk_entry(dir, path, *parent_status, name, type, allowance);
        return walked.has_value();
    });
    if (!walked) return walked;
    if (!listed) return std::unexpected(at_path(path, listed.error()));
    return {};
}

Result<void> ArchiveWriter::walk_entry(int dir, const std::string& parent, const struct ::statx& parent_status,
                                       std::string_view name_view, unsigned char type, int allowance) {
    std::string name(name_view);
    std::string path = child_path(parent, name);
    auto failed = [&](const base::Error& e) { return std::unexpected(at_path(path, e)); };
    if (type == DT_DIR) {
        auto fd = open_inside(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        if (!fd && fd.error().code == EXDEV) {
            // Another file system is mounted here: it becomes an empty
            // folder, dressed in the status of the folder that holds it.
            return write_directory(path, parent_status, {});
        }
        if (!fd && vanished(fd.error().code)) return {};
        if (!fd) return failed(fd.error());
        auto st = status_of(fd->get());
        if (!st) return failed(st.error());
        auto attributes = read_archived_attributes(fd->get());
        if (!attributes) return failed(attributes.error());
        TRY(write_directory(path, *st, *attributes));
        if (allowance > 0) return walk(fd->get(), path, allowance - 1);
        return {};
    }
    if (type != DT_REG && type != DT_LNK) return {};
    auto fd = type == DT_REG ? open_file(dir, name.c_str()) : open_inside(dir, name.c_str(), O_PATH);
    if (!fd && vanished(fd.error().code)) return {};
    if (!fd) return failed(fd.error());
    auto st = status_of(fd->get());
    if (!st) return failed(st.error());
    if (type == DT_REG && !S_ISREG(st->stx_mode)) return {};
    if (type == DT_LNK && !S_ISLNK(st->stx_mode)) return {};
    if (TRY(write_if_linked(path, *st))) return {};
    return type == DT_REG ? write_file(fd->get(), path, *st) : write_symlink(fd->get(), path, *st);
}

Result<void> ArchiveWriter::write_directory(const std::string& path, const struct ::statx& st,
                                            const std::vector<Attribute>& attributes) {
    TRY(charge(kEntryCost + security_cost_ + attribute_cost(attributes), 0));
    return write_header(header_for(path, '5', st), attribute_records(attributes) + mtime_record(st));
}

// A further name of an inode already written becomes a hard link to it.
Result<bool> ArchiveWriter::write_if_linked(const std::string& path, const struct ::statx& st) {
    if (st.stx_nlink <= 1) return false;
    auto [it, first] = first_paths_.try_emplace(st.stx_ino, path);
    if (first) return false;
    auto header = header_for(path, '1', st);
    header.linkname = it->second;
    TRY(charge(kEntryCost, 0));
    TRY(write_header(header, {}));
    return true;
}

// A small file is read before its header is written: when none of its pages
// reads as zeros it has no hole, and the look for holes (one of the five
// system calls such a file costs) is spared.
Result<std::optional<std::string_view>> ArchiveWriter::read_small_file(int fd, uint64_t size) {
    if (size == 0 || size > kReadFirstUpTo) return std::nullopt;
    char* buffer = sink_.lend_buffer(kReadFirstUpTo);
    if (!buffer) return std::nullopt;
    if (!TRY(read_whole(fd, buffer, size)) || has_zero_page(buffer, size, page_size_)) return std::nullopt;
    return std::string_view(buffer, size);
}

Result<void> ArchiveWriter::write_file(int fd, const std::string& path, const struct ::statx& st) {
    auto failed = [&](const base::Error& e) { return std::unexpected(at_path(path, e)); };
    auto attributes = read_archived_attributes(fd);
    if (!attributes) return failed(attributes.error());
    auto whole = read_small_file(fd, st.stx_size);
    if (!whole) return failed(whole.error());
    auto parts = *whole ? Result<std::vector<Part>>(std::vector<Part>{{0, st.stx_size}}) : data_parts(fd, st.stx_size);
    if (!parts) return failed(parts.error());
    uint64_t total = 0;
    for (const auto& p : *parts) total += p.length;
    TRY(charge(kEntryCost + security_cost_ + attribute_cost(*attributes), pages_touched(*parts, page_size_)));
    std::string records = attribute_records(*attributes);
    if (total < st.stx_size) {
        records += tar::pax_record(kSizeKey, fmt::format("{}", st.stx_size));
        records += tar::pax_record(kPartsKey, parts_value(*parts));
    }
    records += mtime_record(st);
    auto header = header_for(path, '0', st);
    header.size = total;
    TRY(write_header(header, records));
    if (*whole) {
        TRY(emit(**whole));
        return emit_zeros(tar::padded(total) - total);
    }
    return write_file_data(fd, path, *parts, total);
}

Result<void> ArchiveWriter::write_symlink(int fd, const std::string& path, const struct ::statx& st) {
    auto target = link_target(fd);
    if (!target) return std::unexpected(at_path(path, target.error()));
    TRY(charge(kEntryCost + security_cost_, target->size() > kLinkTargetInInode ? 1 : 0));
    auto header = header_for(path, '2', st);
    header.linkname = *target;
    return write_header(header, mtime_record(st));
}

}  // namespace

Result<void> write_disk_archive(int root, Sink& sink, uint64_t disk_size, uint64_t inode_limit,
                                std::string_view first_record, uint64_t saved_at) {
    ArchiveWriter writer(sink, disk_size, inode_limit, saved_at);
    return writer.write(root, first_record);
}

}  // namespace files
