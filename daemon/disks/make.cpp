/*
 * Turns a create request into a mounted tmpfs disk through steps that pass their results on.
 * check_making and prepare_making check the request and open its place (an empty folder of the
 * user's, reached with the user's rights, or a media folder) into a PreparedMaking. admit_making,
 * working on the Registry, picks the final name and folder, applies the count and look-alike
 * rules, and records a DiskBeingMade under a new ticket that drop_being_made removes.
 * make_detached builds and configures the file system as a mount attached nowhere, fill_from_seed
 * adds folders and the seed's files, and attach_disk moves the mount onto the folder handle.
 */
#include "daemon/disks/make.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "base/listing.h"
#include "base/sys.h"
#include "daemon/disks/home_rules.h"
#include "daemon/disks/inode_limit.h"
#include "daemon/disks/look_alikes.h"
#include "daemon/disks/memory.h"
#include "daemon/disks/places.h"
#include "daemon/support/user_database.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;

// Path lookups that refuse symbolic and magic links anywhere on the way.
constexpr uint64_t kResolveNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// Adds two more rules for walking inside a disk: no crossing into another mount, and no leaving
// the starting folder.
constexpr uint64_t kResolveInside = RESOLVE_NO_XDEV | RESOLVE_BENEATH | kResolveNoLinks;

// Turns a base::Result into a Decision: an error becomes a failed refusal carrying its message,
// and a value passes on.
template <class T>
Decision<T> decided(base::Result<T> result) {
    if (!result) return refuse_failed(result.error().message);
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}


// The names in a folder, "." and ".." left out.
base::Result<std::vector<std::string>> list_entries(int folder) {
    // A handle of its own: the listing moves its position.
    base::Fd readable = TRY(base::sys::openat2(folder, ".", O_RDONLY | O_DIRECTORY, 0, 0));
    std::vector<std::string> names;
    TRY(base::for_each_entry(readable.get(), [&](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return true;
    }));
    return names;
}

// The thread's file-system IDs are the owner's while it lives, so the kernel
// checks the owner's rights and the folders made are the owner's.
class AsOwner {
public:
    // setfsgid and setfsuid return the previous IDs, which are kept so the destructor can put them
    // back in the opposite order.
    AsOwner(uint32_t uid, uint32_t gid) {
        old_gid_ = ::setfsgid(gid);
        old_uid_ = ::setfsuid(uid);
    }
    ~AsOwner() {
        ::setfsuid(old_uid_);
        ::setfsgid(old_gid_);
    }
    AsOwner(const AsOwner&) = delete;
    AsOwner& operator=(const AsOwner&) = delete;

private:
    int old_uid_ = 0;
    int old_gid_ = 0;
};

// The calling thread looks at paths as the user does, groups included, so
// that a folder the user names is reached only where the user could reach
// it: otherwise the answers would tell what lies in folders closed to them.
// setgroups through syscall(2) changes this thread alone; the C library's
// wrapper would change every thread of the daemon.
class AsUser {
public:
    // The thread's groups are saved with getgroups, sized by a first call with 0; a failed second
    // call leaves an empty list to restore.
    explicit AsUser(const RunUser& user) {
        int count = ::getgroups(0, nullptr);
        if (count > 0) {
            old_groups_.resize(static_cast<size_t>(count));
            count = ::getgroups(count, old_groups_.data());
            old_groups_.resize(count > 0 ? static_cast<size_t>(count) : 0);
        }
        std::vector<gid_t> groups = groups_of(user);
        // owner_ is taken on even when setgroups failed; callers check switched() before relying
        // on the look.
        switched_ = ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
        owner_.emplace(user.uid, user.gid);
    }
    ~AsUser() {
        // The file-system IDs go back first and then the groups, the reverse of the order in which
        // they were taken; the groups are restored only if they were changed.
        owner_.reset();
        if (switched_) (void)::syscall(SYS_setgroups, old_groups_.size(), old_groups_.data());
    }
    // Whether the groups could be taken on; without them the look is not made.
    bool switched() const { return switched_; }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

private:
    std::vector<gid_t> old_groups_;
    bool switched_ = false;
    std::optional<AsOwner> owner_;
};

// Makes each component of `folder` below `root` in turn, accepting one that exists, and walks into
// it with O_NOFOLLOW and kResolveInside, so a link or a mount on the way stops the walk. "a/b"
// makes and opens "a", then makes and opens "b". The root is duplicated so that reassigning `at`
// closes only handles made here.
base::Result<void> make_one_folder(int root, const std::string& folder) {
    base::Fd at = TRY(base::sys::duplicate(root));
    for (std::string_view piece : base::path_components(folder)) {
        std::string name(piece);
        if (::mkdirat(at.get(), name.c_str(), 0755) < 0 && errno != EEXIST) return base::fail_errno();
        at = TRY(base::sys::openat2(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, kResolveInside));
    }
    return {};
}

base::Result<base::Fd> open_folder_of_parent(const std::string& path) {
    return base::sys::openat2(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kResolveNoLinks);
}

// The shared folder or the user's own folder, made with the media root when missing.
Decision<base::Fd> open_parent(const std::string& path, uint32_t uid) {
    if (auto parent = open_folder_of_parent(path)) return std::move(*parent);
    // The media root and the folder are made only when the folder cannot be opened. EEXIST is
    // accepted, so a folder made meanwhile by another request is simply reopened. 0711 lets others
    // pass through the folder without listing it.
    auto made = [&]() -> base::Result<base::Fd> {
        std::string root = media_root();
        if (::mkdir(root.c_str(), 0755) < 0 && errno != EEXIST) return base::fail_errno();
        if (::mkdir(path.c_str(), 0711) < 0 && errno != EEXIST) return base::fail_errno();
        return open_folder_of_parent(path);
    }();
    if (!made) return refuse_failed(fmt::format("{} cannot be made for user {}: {}", path, uid, made.error().message));
    return std::move(*made);
}

base::Result<base::Fd> open_folder_as(const RunUser& user, const std::string& folder) {
    // Root opens the path directly; any other user's path is opened under AsUser, so the kernel
    // checks that user's rights and groups.
    if (user.uid == 0) return base::sys::openat2(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, kResolveNoLinks);
    AsUser as_user(user);
    // Without the user's groups the look is refused rather than made with the daemon's.
    if (!as_user.switched()) return base::fail_errno();
    return base::sys::openat2(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, kResolveNoLinks);
}

// The name of a disk at a folder of the user's, from the folder's form alone.
Decision<std::string> name_at_folder(const std::string& folder) {
    // A NUL would end the path early: the disk would go elsewhere than the
    // entry and the answers say.
    if (!folder.starts_with('/') || folder.find('\0') != std::string::npos) return refuse(problem::FolderInvalid{});
    // Example: "/home/ann/Work" gives "Work", while "/home/ann/../x" is refused for its "..". The
    // name is checked trimmed but returned as it stands.
    auto parts = base::path_components(folder);
    for (std::string_view part : parts)
        if (part == "." || part == "..") return refuse(problem::FolderInvalid{});
    std::string name = lossy_utf8(parts.empty() ? std::string_view{} : parts.back());
    TRY(check_name(trim_unicode(name)));
    return name;
}

// prepared is filled only after every check has passed, so a refusal leaves its place, place path
// and at_folder unset.
Decision<void> prepare_at_folder(PreparedMaking& prepared, const std::string& folder, uint32_t requester) {
    prepared.name = TRY(name_at_folder(folder));
    auto opened = open_folder_as(prepared.owner, folder);
    if (!opened) {
        int code = opened.error().code;
        // ELOOP comes from a link on the way, refused by O_NOFOLLOW and kResolveNoLinks; ENOTDIR
        // and EXDEV are also answered as a folder of the wrong form.
        if (code == ELOOP || code == ENOTDIR || code == EXDEV) return refuse(problem::FolderInvalid{});
        if (code == ENOENT) return refuse(problem::FolderMissing{});
        // Below a folder closed to the user nothing is theirs, whatever lies there.
        if (code == EACCES || code == EPERM) return refuse(problem::FolderNotYours{});
        return refuse_failed(opened.error().message);
    }
    auto fs = base::sys::fstatfs(opened->get());
    if (!fs) return refuse_failed(base::system_error_text(fs.error().code));
    // A FUSE file system is refused as not local.
    if (static_cast<uint64_t>(fs->f_type) == kFuseMagic) return refuse(problem::FolderNotLocal{});
    // statx looks at the handle itself through AT_EMPTY_PATH.
    auto st = TRY(decided(base::sys::statx(opened->get(), "", AT_EMPTY_PATH, STATX_UID | STATX_MODE)));
    // A root requester may make a disk in anyone's folder; any other requester only in a folder
    // they own.
    if (requester != 0 && st.stx_uid != requester) return refuse(problem::FolderNotYours{});
    if (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) return refuse(problem::FolderMounted{});
    // The O_PATH handle cannot be listed, so list_entries opens a readable one of its own.
    auto entries = TRY(decided(list_entries(opened->get())));
    if (!entries.empty()) return refuse(problem::FolderNotEmpty{});
    prepared.at_folder = true;
    prepared.place = std::move(*opened);
    prepared.place_path = folder;
    return {};
}

Decision<void> prepare_in_media(PreparedMaking& prepared, const protocol::DiskSpec& spec) {
    prepared.name = std::string(trim_unicode(spec.name));
    TRY(check_name(prepared.name));
    prepared.place_path =
        spec.access == protocol::Access::all ? shared_folder() : own_folder(prepared.owner.name);
    prepared.place = TRY(open_parent(prepared.place_path, prepared.owner.uid));
    return {};
}

// The owner's name becomes a folder component under the media root, so a name that is empty, "."
// or "..", or that holds a slash or a space, is refused.
bool name_no_folder_can_have(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
           name.find(' ') != std::string_view::npos;
}

// Two lowercase hex digits per byte: 16 bytes give 32 characters.
std::string hex_of(const unsigned char* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", bytes[i]);
    return text;
}

base::Result<void> set_attribute(int fd, const char* name, std::string_view value, int flags) {
    if (::fsetxattr(fd, name, value.data(), value.size(), flags) < 0) return base::fail_errno();
    return {};
}

// Each setting is passed as a string, and any failure refuses the making. Example: a 1 MiB disk
// gets nr_inodes max(1024, 1048576 / 2048) = 1024. Mode 1777 makes the root writable by all, with
// the sticky bit; 700 makes it the owner's alone.
Decision<void> configure_tmpfs(int fs, const PreparedMaking& prepared) {
    const std::string settings[][2] = {
        {"source", "volimo"},
        {"size", std::to_string(prepared.size)},
        {"mode", prepared.access == protocol::Access::all ? "1777" : "700"},
        {"uid", std::to_string(prepared.owner.uid)},
        {"gid", std::to_string(prepared.owner.gid)},
        {"nr_inodes", std::to_string(inode_limit_for(prepared.size))},
    };
    for (const auto& [key, value] : settings)
        TRY(decided(base::sys::fsconfig(fs, FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0)));
    // Kernels before 6.4 do not know "noswap": their disks may be swapped.
    (void)base::sys::fsconfig(fs, FSCONFIG_SET_FLAG, "noswap", nullptr, 0);
    // ENOMEM when the file system is created is answered as too little memory, together with what
    // is available.
    if (auto created = base::sys::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0); !created) {
        if (created.error().code == ENOMEM) return refuse(problem::NoMemory{read_memory().available});
        return refuse_failed(created.error().message);
    }
    return {};
}

Decision<void> write_root_attributes(int root, const PreparedMaking& prepared, const std::string& key) {
    // The key attribute must be set or the making fails; the folder list and the seed are written
    // best effort.
    TRY(decided(set_attribute(root, kEyAttribute, key, 0)));
    if (!prepared.folders.empty())
        (void)set_attribute(root, kFoldersAttribute, nlohmann::json(prepared.folders).dump(), 0);
    // XATTR_CREATE fails if the attribute is already there.
    if (prepared.at_folder) TRY(decided(set_attribute(root, kAtFolderAttribute, "1", XATTR_CREATE)));
    if (prepared.seed) (void)set_attribute(root, kSeedAttribute, *prepared.seed, 0);
    return {};
}

}  // namespace

// A ticket that is not in the list changes nothing.
void drop_being_made(Registry& registry, uint64_t ticket) {
    std::erase_if(registry.being_made, [&](const DiskBeingMade& m) { return m.ticket == ticket; });
}

std::optional<RunUser> look_up_user(uint32_t uid) {
    auto user = look_up_user_record(uid);
    if (!user) return std::nullopt;
    return RunUser{lossy_utf8(user->name), uid, user->gid};
}

// 16 bytes from /dev/urandom give 32 hex characters; a short read or a missing device falls back
// to the clock.
std::string new_disk_key() {
    unsigned char bytes[16];
    if (auto urandom = base::sys::open_at(AT_FDCWD, "/dev/urandom", O_RDONLY)) {
        if (base::sys::read_exact(urandom->get(), bytes, sizeof bytes) == sizeof bytes)
            return hex_of(bytes, sizeof bytes);
    }
    // Without /dev/urandom the key still has to be unique: the clock in
    // nanoseconds, the process and a counter do not repeat.
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The fallback key is 16 hex digits of nanoseconds, 8 of the PID and 8 of a process-wide
    // counter, also 32 characters in all; the counter tells apart calls made in the same
    // nanosecond.
    uint64_t nanoseconds = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    return fmt::format("{:016x}{:08x}{:08x}", nanoseconds, static_cast<uint32_t>(::getpid()),
                       static_cast<uint32_t>(counter.fetch_add(1)));
}

Decision<void> check_create_request(const protocol::request::Create& request) {
    if (request.spec.keep_files && !request.startup) return refuse(problem::KeepNeedsStartup{});
    if (request.spec.copies > kMaxCopies) return refuse(problem::TooManyCopies{kMaxCopies});
    return {};
}

// Checks the request without touching its place: the user must be known and have a usable name,
// the disk's name comes from the folder or from spec.name, and the seed and folders are checked.
// Size and access are copied unchanged.
Decision<PreparedMaking> check_making(const protocol::DiskSpec& spec, uint32_t requester, Seed seed_look) {
    PreparedMaking prepared;
    auto user = look_up_user(requester);
    if (!user) return refuse_failed(fmt::format("user {} is not known", requester));
    if (name_no_folder_can_have(user->name))
        return refuse_failed(fmt::format("user {} has a name no folder can have", requester));
    prepared.owner = *user;
    if (spec.folder) (void)TRY(name_at_folder(*spec.folder));
    else TRY(check_name(trim_unicode(spec.name)));
    if (spec.folder) TRY(check_open_disk_folder(*spec.folder, spec.access, requester));
    prepared.folders = TRY(check_folders_to_make(spec.folders));
    // A seed that is empty after trimming counts as none; check_seed runs only when the caller
    // asks for it with Seed::looked_at.
    if (spec.seed) {
        std::string seed(trim_unicode(*spec.seed));
        if (!seed.empty()) {
            if (seed_look == Seed::looked_at)
                if (auto refused = check_seed(prepared.owner, seed)) return refuse(std::move(*refused));
            prepared.seed = std::move(seed);
        }
    }
    prepared.size = spec.size;
    prepared.access = spec.access;
    return prepared;
}

Decision<PreparedMaking> prepare_making(const protocol::DiskSpec& spec, uint32_t requester, Seed seed) {
    PreparedMaking prepared = TRY(check_making(spec, requester, seed));
    if (spec.folder) TRY(prepare_at_folder(prepared, *spec.folder, requester));
    else TRY(prepare_in_media(prepared, spec));
    return prepared;
}

static bool being_made_at(const Registry& registry, const std::string& folder) {
    for (const DiskBeingMade& making : registry.being_made)
        if (same_path(making.folder, folder)) return true;
    return false;
}

Decision<AdmittedMaking> admit_making(Registry& registry, PreparedMaking& prepared, bool free_name,
                                      const MakeOptions& options) {
    // A fresh view of the disks, so the size and count checks see disks that vanished or appeared.
    Refreshed refreshed = TRY(refresh_disks(registry));
    TRY(check_size(registry, refreshed, prepared.size));
    size_t owned = 0;
    for (const MatchedDisk& disk : refreshed.disks)
        if (registry.disks[disk.index].owner == prepared.owner.uid) ++owned;
    for (const DiskBeingMade& making : registry.being_made)
        if (making.owner == prepared.owner.uid) ++owned;
    // Disks being made count too, so makings running at the same time cannot together pass the
    // limit. Example: with two disks and one being made, owned is 3.
    if (owned >= kMaxDisksPerUser) return refuse(problem::TooManyDisks{kMaxDisksPerUser});

    AdmittedMaking admitted;
    // A folder of the user's keeps the name and path it was given; in a media folder, the name is
    // chosen from those not taken.
    if (prepared.at_folder) {
        admitted.name = prepared.name;
        admitted.folder = prepared.place_path;
    } else {
        // Under the lock, so that two makings in one folder see each other:
        // listed earlier, the other's new folder could be missed, or removed
        // as a leftover just before its disk is attached there.
        if (!being_made_at(registry, prepared.place_path + "/" + prepared.name))
            remove_leftover_folder(prepared.place.get(), prepared.name);
        prepared.entries = TRY(decided(list_entries(prepared.place.get())));
        auto taken = taken_names(registry, prepared.place_path, prepared.entries);
        taken.insert(taken.end(), prepared.startup_names.begin(), prepared.startup_names.end());
        admitted.name = TRY(choose_name(prepared.name, taken, free_name));
        admitted.folder = prepared.place_path + "/" + admitted.name;
    }
    TRY(check_look_alike(admitted.name, names_there(registry, refreshed)));
    // A folder inside one being made would be covered when that disk is attached over it.
    for (const DiskBeingMade& making : registry.being_made)
        if (base::path_within(admitted.folder, making.folder)) return refuse(problem::FolderMounted{});
    // A startup entry's key replaces this one once the entry is settled.
    admitted.key = options.key ? *options.key : new_disk_key();

    // The place's mount ID is compared with the mount IDs of the known disks below.
    auto place = TRY(decided(base::sys::statx(prepared.place.get(), "", AT_EMPTY_PATH, STATX_MNT_ID)));
    // A folder of one's own on another user's shared disk is still on their
    // disk: a disk mounted there would keep them from ever ejecting theirs.
    if (prepared.at_folder && prepared.owner.uid != 0)
        for (const MatchedDisk& disk : refreshed.disks)
            if (disk.entry.mount_id == place.stx_mnt_id && registry.disks[disk.index].owner != prepared.owner.uid)
                return refuse(problem::FolderNotYours{});
    // From here on the making is recorded; it is released by this ticket through drop_being_made.
    admitted.ticket = registry.next_ticket++;
    registry.being_made.push_back(DiskBeingMade{admitted.folder, prepared.seed, admitted.ticket, prepared.size,
                                                place.stx_mnt_id, prepared.owner.uid});
    return admitted;
}

// Removes `name` only when it is a real folder, not a mount root, is reachable without links, and
// carries the folder mark. rmdir then fails on a folder that is not empty. The result says whether
// the folder was removed.
bool remove_leftover_folder(int parent, const std::string& name) {
    auto st = base::sys::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE);
    if (!st || !S_ISDIR(st->stx_mode) || (st->stx_attributes & STATX_ATTR_MOUNT_ROOT)) return false;
    auto folder = base::sys::openat2(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kResolveInside);
    if (!folder) return false;
    char mark;
    // One byte is read: ERANGE means the mark is present but longer, which still counts.
    if (::fgetxattr(folder->get(), kFolderMarkAttribute, &mark, 1) < 0 && errno != ERANGE) return false;
    return base::sys::unlinkat(parent, name.c_str(), AT_REMOVEDIR).has_value();
}

Decision<base::Fd> make_disk_folder(int parent, const std::string& name) {
    // 0700 keeps others out of the folder.
    if (::mkdirat(parent, name.c_str(), 0700) < 0) {
        if (errno != EEXIST) return refuse_failed(base::system_error_text(errno));
        if (!remove_leftover_folder(parent, name)) return refuse(problem::NameTaken{name});
        // A second EEXIST means another request took the name in between.
        if (::mkdirat(parent, name.c_str(), 0700) < 0) {
            if (errno == EEXIST) return refuse(problem::NameTaken{name});
            return refuse_failed(base::system_error_text(errno));
        }
    }
    auto folder = base::sys::openat2(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kResolveInside);
    // A folder that cannot be opened is removed again, so that nothing is left behind.
    if (!folder) {
        (void)base::sys::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        return refuse_failed(folder.error().message);
    }
    (void)set_attribute(folder->get(), kFolderMarkAttribute, "1", XATTR_CREATE);
    return std::move(*folder);
}

// Folders are made as the owner, so they belong to the owner. Every folder is tried, and only the
// first failure is reported.
base::Result<void> make_folders(int root, const std::vector<std::string>& folders, uint32_t uid, uint32_t gid) {
    AsOwner as_owner(uid, gid);
    std::optional<base::Error> first;
    for (const std::string& folder : folders) {
        auto made = make_one_folder(root, folder);
        if (!made && !first)
            first = base::Error{fmt::format("the folder {} cannot be made: {}", folder, made.error().message),
                                made.error().code};
    }
    if (first) return std::unexpected(*first);
    return {};
}

base::Result<void> make_folders_as_root_owner(int root, const std::vector<std::string>& folders) {
    // Takes the owner and group of the disk's root, so the folders match whoever the disk belongs
    // to.
    auto st = TRY(base::sys::statx(root, "", AT_EMPTY_PATH, STATX_UID | STATX_GID));
    return make_folders(root, folders, st.stx_uid, st.stx_gid);
}

Decision<DetachedDisk> make_detached(const PreparedMaking& prepared, const AdmittedMaking& admitted) {
    base::Fd fs = TRY(decided(base::sys::fsopen("tmpfs", FSOPEN_CLOEXEC)));
    TRY(configure_tmpfs(fs.get(), prepared));
    DetachedDisk disk;
    // The mount is made nosuid and nodev and is attached nowhere until attach_disk, so its root
    // can be marked before anyone can reach it.
    disk.mount = TRY(decided(base::sys::fsmount(fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV)));
    disk.root = TRY(decided(open_root_for_reading(disk.mount.get())));
    TRY(write_root_attributes(disk.root.get(), prepared, admitted.key));
    return disk;
}

Decision<std::optional<std::string>> fill_from_seed(const PreparedMaking& prepared, int root) {
    // A folder that cannot be made stops the making before the seed is copied.
    TRY(decided(make_folders(root, prepared.folders, prepared.owner.uid, prepared.owner.gid)));
    if (!prepared.seed) return std::nullopt;
    return copy_seed(prepared.owner, *prepared.seed, root);
}

Decision<DiskRecord> attach_disk(DetachedDisk disk, const PreparedMaking& prepared, int folder) {
    // With both paths empty and both EMPTY_PATH flags, the mount handle itself is moved onto the
    // folder handle itself; disk.mount stays open and becomes the record's handle.
    TRY(decided(base::sys::move_mount(disk.mount.get(), "", folder, "",
                                      MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH)));
    MountIdentity identity = TRY(decided(read_mount_identity(disk.mount.get())));
    return DiskRecord{prepared.owner.name, identity.id,     identity.mount_id,  identity.device,
                      std::move(disk.mount), identity.owner, identity.mode,      prepared.at_folder};
}

}  // namespace volimod
