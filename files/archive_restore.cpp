#include "files/archive_restore.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "base/sys.h"
#include "files/archive_entry.h"
#include "files/tar_reader.h"
#include "files/xattrs.h"

namespace files {

namespace {

using base::Result;

constexpr uint64_t kResolveInside =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

Result<base::Fd> open_folder(int dir, const std::string& name) {
    return base::sys::openat2(dir, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_LARGEFILE, 0, kResolveInside);
}

Result<void> check(int result) {
    if (result < 0) return base::fail_errno();
    return {};
}

// "user." attributes; a file system without them is no failure.
Result<void> set_user_attributes(int fd, const std::vector<Attribute>& attributes) {
    for (const auto& a : attributes) {
        if (!a.name.starts_with("user.")) continue;
        if (::fsetxattr(fd, a.name.c_str(), a.value.data(), a.value.size(), 0) < 0 && errno != EOPNOTSUPP)
            return base::fail_errno();
    }
    return {};
}

// The ACL named `name`, when the archive has it. A file system without ACLs,
// or one that refuses this one, leaves the mode bits as they are.
Result<void> set_acl(int fd, const std::vector<Attribute>& attributes, std::string_view name) {
    for (const auto& a : attributes) {
        if (a.name != name) continue;
        if (::fsetxattr(fd, a.name.c_str(), a.value.data(), a.value.size(), 0) < 0 && errno != EOPNOTSUPP &&
            errno != EINVAL)
            return base::fail_errno();
    }
    return {};
}

struct timespec_pair {
    struct timespec times[2];
};

timespec_pair times_of(const ArchiveEntry& entry) {
    struct timespec t{static_cast<time_t>(entry.seconds), static_cast<long>(entry.nanoseconds)};
    return {{t, t}};
}

class Restorer {
public:
    Restorer(Source& source, int root, bool keep_owners)
        : tar_(source), root_(root), keep_owners_(keep_owners), privileged_(::geteuid() == 0) {}
    Result<void> run();

private:
    // A folder made, whose mode, attributes and times wait for its contents.
    struct Unfinished {
        Components path;
        std::vector<Attribute> attributes;
        uint32_t mode;
        timespec_pair times;
    };
    // The owner and group a file gets as it is made in a folder.
    struct Owner {
        uint64_t uid = 0;
        uint64_t gid = 0;
        bool operator==(const Owner&) const = default;
    };
    struct Link {
        std::string name;
        base::Fd fd;
        std::optional<Owner> born;  // of files made in it, when known
    };
    struct Parent {
        int fd;
        std::optional<Owner> born;
    };

    Result<void> clear_root_attributes();
    Result<std::vector<Attribute>> read_first();
    Result<Parent> parent_of(const Components& path);
    std::optional<Owner> born_in(int dir) const;
    Result<base::Fd> open_path(const Components& path, size_t count);
    Result<void> make(const ArchiveEntry& entry);
    Result<void> make_directory(int parent, const ArchiveEntry& entry);
    Result<void> make_file(const Parent& parent, const ArchiveEntry& entry);
    Result<void> make_symlink(int parent, const ArchiveEntry& entry);
    Result<void> make_hard_link(int parent, const ArchiveEntry& entry);
    Result<void> copy_parts(int fd, const ArchiveEntry& entry);
    Result<void> set_owner(int fd, const ArchiveEntry& entry);
    Result<void> finish_directories();

    TarReader tar_;
    int root_;
    bool keep_owners_;
    bool privileged_;
    base::Fd root_dir_;
    std::vector<Link> chain_;  // the open parents of the last entry
    std::optional<Owner> born_in_root_;
    std::vector<Unfinished> unfinished_;
};

Result<void> Restorer::clear_root_attributes() {
    for (const auto& name : TRY(list_attributes(root_dir_.get()))) {
        if (!is_archived_attribute(name)) continue;
        if (::fremovexattr(root_dir_.get(), name.c_str()) < 0 && errno != ENODATA) return base::fail_errno();
    }
    return {};
}

Result<std::vector<Attribute>> Restorer::read_first() {
    auto tar_entry = TRY(tar_.next());
    if (!tar_entry) return std::unexpected(not_whole());
    auto entry = TRY(check_entry(*tar_entry));
    bool as_required = !entry.end && !entry.skip && entry.kind == EntryKind::file &&
                       entry.path == Components{std::string(kFirstEntryName)} && entry.data_size <= kFirstRecordLimit;
    if (!as_required) return std::unexpected(not_whole());
    return std::move(entry.attributes);
}

// The folder that holds `path`, opened one component at a time below the
// root and kept open for the entries that follow in the same folder.
Result<Restorer::Parent> Restorer::parent_of(const Components& path) {
    size_t depth = path.size() - 1;
    size_t same = 0;
    while (same < chain_.size() && same < depth && chain_[same].name == path[same]) ++same;
    chain_.resize(same);
    while (chain_.size() < depth) {
        int dir = chain_.empty() ? root_ : chain_.back().fd.get();
        const auto& name = path[chain_.size()];
        base::Fd opened = TRY(open_folder(dir, name));
        auto born = born_in(opened.get());
        chain_.push_back({name, std::move(opened), born});
    }
    if (chain_.empty()) return Parent{root_, born_in_root_};
    return Parent{chain_.back().fd.get(), chain_.back().born};
}

// Files are made with the thread's file-system IDs, and take the folder's
// group where the folder hands its group on. Only asked when owners are kept.
std::optional<Restorer::Owner> Restorer::born_in(int dir) const {
    if (!keep_owners_) return std::nullopt;
    auto st = base::sys::statx(dir, "", AT_EMPTY_PATH, STATX_MODE | STATX_GID);
    if (!st) return std::nullopt;
    // setfsuid and setfsgid with an ID that cannot be set only tell the
    // current one.
    uint64_t uid = static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1)));
    uint64_t gid = static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(-1)));
    if (st->stx_mode & S_ISGID) gid = st->stx_gid;
    return Owner{uid, gid};
}

// The first `count` components of `path` opened afresh, as folders.
Result<base::Fd> Restorer::open_path(const Components& path, size_t count) {
    base::Fd dir = TRY(base::sys::open_at(root_, ".", O_RDONLY | O_DIRECTORY));
    for (size_t i = 0; i < count; ++i) dir = TRY(open_folder(dir.get(), path[i]));
    return dir;
}

Result<void> Restorer::set_owner(int fd, const ArchiveEntry& entry) {
    if (!keep_owners_) return {};
    if (entry.uid >= UINT32_MAX || entry.gid >= UINT32_MAX) return std::unexpected(damaged());
    return check(::fchown(fd, static_cast<uid_t>(entry.uid), static_cast<gid_t>(entry.gid)));
}

Result<void> Restorer::make_directory(int parent, const ArchiveEntry& entry) {
    const char* name = entry.path.back().c_str();
    TRY(check(::mkdirat(parent, name, 0700)));
    // The umask may have taken bits away; the owner needs them all until the end.
    if (!privileged_) TRY(check(::fchmodat(parent, name, 0700, 0)));
    base::Fd dir = TRY(open_folder(parent, entry.path.back()));
    TRY(set_owner(dir.get(), entry));
    unfinished_.push_back({entry.path, entry.attributes, entry.mode, times_of(entry)});
    return {};
}

Result<void> Restorer::copy_parts(int fd, const ArchiveEntry& entry) {
    for (const auto& part : entry.parts) {
        auto copied = tar_.copy_data(fd, part.offset, part.length);
        if (!copied && copied.error().is(Fault::cut_short)) return std::unexpected(damaged());
        if (!copied) return std::unexpected(copied.error());
    }
    return {};
}

Result<void> Restorer::make_file(const Parent& parent, const ArchiveEntry& entry) {
    auto opened =
        base::sys::open_at(parent.fd, entry.path.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    base::Fd fd = TRY(std::move(opened));
    if (!privileged_) TRY(check(::fchmod(fd.get(), 0600)));
    TRY(copy_parts(fd.get(), entry));
    // Whatever the parts left out stays a hole. The file is new: when the
    // bytes written reach to its end, it has its full size already.
    uint64_t end = 0;
    for (const auto& part : entry.parts)
        if (part.length > 0) end = std::max(end, part.offset + part.length);
    if (end != entry.full_size) TRY(check(::ftruncate(fd.get(), static_cast<off_t>(entry.full_size))));
    // A new file of mode 0600 has no set-ID bits nor capabilities that a
    // change of owner would take away: when it has the archived owner from
    // its making, nothing needs to change it.
    bool born_right = keep_owners_ && entry.uid < UINT32_MAX && entry.gid < UINT32_MAX &&
                      parent.born == Owner{entry.uid, entry.gid};
    if (!born_right) TRY(set_owner(fd.get(), entry));
    TRY(set_user_attributes(fd.get(), entry.attributes));
    TRY(check(::fchmod(fd.get(), entry.mode)));
    TRY(set_acl(fd.get(), entry.attributes, kAclAccess));
    auto times = times_of(entry);
    return check(::futimens(fd.get(), times.times));
}

Result<void> Restorer::make_symlink(int parent, const ArchiveEntry& entry) {
    const char* name = entry.path.back().c_str();
    TRY(check(::symlinkat(entry.symlink_target.c_str(), parent, name)));
    if (keep_owners_) {
        if (entry.uid >= UINT32_MAX || entry.gid >= UINT32_MAX) return std::unexpected(damaged());
        TRY(check(::fchownat(parent, name, static_cast<uid_t>(entry.uid), static_cast<gid_t>(entry.gid),
                             AT_SYMLINK_NOFOLLOW)));
    }
    auto times = times_of(entry);
    (void)::utimensat(parent, name, times.times, AT_SYMLINK_NOFOLLOW);  // some file systems refuse; no matter
    return {};
}

Result<void> Restorer::make_hard_link(int parent, const ArchiveEntry& entry) {
    if (!entry.link_path) return {};
    const auto& target = *entry.link_path;
    base::Fd target_parent = TRY(open_path(target, target.size() - 1));
    return check(::linkat(target_parent.get(), target.back().c_str(), parent, entry.path.back().c_str(), 0));
}

Result<void> Restorer::make(const ArchiveEntry& entry) {
    Parent parent = TRY(parent_of(entry.path));
    switch (entry.kind) {
    case EntryKind::directory: return make_directory(parent.fd, entry);
    case EntryKind::file: return make_file(parent, entry);
    case EntryKind::symlink: return make_symlink(parent.fd, entry);
    case EntryKind::hard_link: return make_hard_link(parent.fd, entry);
    case EntryKind::other: return {};
    }
    return {};
}

// Last made, first finished: a folder's own time is set after all inside it.
Result<void> Restorer::finish_directories() {
    chain_.clear();
    for (auto it = unfinished_.rbegin(); it != unfinished_.rend(); ++it) {
        auto done = [&]() -> Result<void> {
            base::Fd dir = TRY(open_path(it->path, it->path.size()));
            TRY(set_user_attributes(dir.get(), it->attributes));
            TRY(check(::fchmod(dir.get(), it->mode)));
            TRY(set_acl(dir.get(), it->attributes, kAclAccess));
            TRY(set_acl(dir.get(), it->attributes, kAclDefault));
            return check(::futimens(dir.get(), it->times.times));
        }();
        if (!done) return std::unexpected(done.error().with_context(join(it->path)));
    }
    return {};
}

Result<void> Restorer::run() {
    root_dir_ = TRY(base::sys::open_at(root_, ".", O_RDONLY | O_DIRECTORY));
    TRY(clear_root_attributes());
    auto root_attributes = TRY(read_first());
    born_in_root_ = born_in(root_dir_.get());
    bool ended = false;
    while (auto tar_entry = TRY(tar_.next())) {
        auto entry = TRY(check_entry(*tar_entry));
        if (entry.end) {
            ended = true;
            break;
        }
        if (entry.skip) continue;
        auto made = make(entry);
        if (!made) {
            const auto& e = made.error();
            // A system call's failure names the entry it was making; damage,
            // or the archive's source failing, speaks for itself.
            return std::unexpected(e.from_system() ? e.with_context(join(entry.path)) : e);
        }
    }
    if (!ended) return std::unexpected(not_whole());
    TRY(finish_directories());
    TRY(set_user_attributes(root_dir_.get(), root_attributes));
    TRY(set_acl(root_dir_.get(), root_attributes, kAclAccess));
    TRY(set_acl(root_dir_.get(), root_attributes, kAclDefault));
    return {};
}

}  // namespace

Result<void> restore_disk_archive(Source& archive, int root, Owners owners) {
    Restorer restorer(archive, root, owners == Owners::archived);
    return restorer.run();
}

}  // namespace files
