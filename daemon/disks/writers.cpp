#include "daemon/disks/writers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unordered_map>
#include <vector>

#include "base/listing.h"
#include "base/sys.h"

namespace volimod {

namespace {

constexpr long kOverlayMagic = 0x794c7630;
// Newer than the C library's headers: a handle that only names the file,
// which file systems give even where they cannot open by handle.
constexpr int kHandleFid = 0x200;

// Kernel types of an overlay's file handles: with three bytes of padding
// before the header, and without.
constexpr int kOverlayHandle = 0xf8;
constexpr int kOverlayHandleUnpadded = 0xfb;
constexpr unsigned char kOverlayHandleMagic = 0xfb;

struct FsUuidQuery {
    unsigned char length;
    unsigned char uuid[16];
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuidQuery);

// What one look learns as it goes: which devices are overlays, asked once
// for each device.
struct Look {
    const DiskFiles& disk;
    std::string device_text;
    std::unordered_map<dev_t, bool> overlay;
};

bool is_overlay(Look& look, dev_t device, const std::string& path) {
    if (auto known = look.overlay.find(device); known != look.overlay.end()) return known->second;
    struct statfs fs{};
    if (::statfs(path.c_str(), &fs) != 0) return false;  // gone meanwhile: asked again at the next file
    bool overlay = fs.f_type == kOverlayMagic;
    look.overlay.emplace(device, overlay);
    return overlay;
}

// Whether a file reached through an overlay (`path` a link of /proc,
// followed) lies on the disk: its handle names the file system under the
// overlay. One that cannot tell counts, as it may.
bool overlay_file_on_disk(const Look& look, const std::string& path) {
    if (!look.disk.id) return true;
    union {
        file_handle handle;
        unsigned char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
    } buffer{};
    buffer.handle.handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    if (::name_to_handle_at(AT_FDCWD, path.c_str(), &buffer.handle, &mount, AT_SYMLINK_FOLLOW | kHandleFid) != 0)
        return errno != ENOENT && errno != ESRCH;
    auto id = overlay_handle_file_system(buffer.handle.handle_type,
                                         {buffer.handle.f_handle, buffer.handle.handle_bytes});
    return !id || *id == *look.disk.id;
}

// The link of /proc for an open file or a mapping shows the open file's
// access in its mode: write access, the owner's write bit.
bool opened_for_writing(int dir, const char* name) {
    struct stat link{};
    return ::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && (link.st_mode & S_IWUSR);
}

std::optional<std::string_view> field_of(std::string_view line, int n) {
    for (int i = 0; i < n; ++i) {
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        line.remove_prefix(space + 1);
    }
    return line.substr(0, line.find(' '));
}

std::optional<dev_t> device_of(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string high_text(text.substr(0, colon)), low_text(text.substr(colon + 1));
    char* end = nullptr;
    unsigned long high = std::strtoul(high_text.c_str(), &end, 16);
    if (*end) return std::nullopt;
    unsigned long low = std::strtoul(low_text.c_str(), &end, 16);
    if (*end) return std::nullopt;
    return ::makedev(high, low);
}

// A line of "maps" reads: address range, permissions, offset, device,
// inode, path. A shared mapping may write when it is writable now, or when
// its file was opened for writing (mprotect can make it writable). Through
// an overlay the line names the overlay's device; the file under it is
// found through map_files.
bool maps_write_to_disk(Look& look, const std::string& folder, std::string_view maps) {
    while (!maps.empty()) {
        size_t end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
        auto permissions = field_of(line, 1);
        auto device = field_of(line, 3);
        if (!permissions || !device || permissions->size() < 4 || (*permissions)[3] != 's') continue;
        bool on_disk = *device == look.device_text;
        std::string range(line.substr(0, line.find(' ')));
        std::string link = folder + "/map_files/" + range;
        if (!on_disk) {
            auto number = device_of(*device);
            if (!number || !is_overlay(look, *number, link)) continue;
        }
        if ((*permissions)[1] != 'w' && !opened_for_writing(AT_FDCWD, link.c_str())) continue;
        if (on_disk || overlay_file_on_disk(look, link)) return true;
    }
    return false;
}

// The memory map of the first thread whose map can be read (threads share
// one); none when no thread could be read, an error when one could not be
// read for another reason than being gone.
base::Result<std::optional<std::string>> first_maps(const std::string& process) {
    auto tasks = base::sys::open_at(AT_FDCWD, (process + "/task").c_str(), O_RDONLY | O_DIRECTORY);
    if (!tasks) {
        if (tasks.error().code == ENOENT || tasks.error().code == ESRCH) return std::nullopt;
        return std::unexpected(tasks.error());
    }
    std::vector<std::string> threads;
    auto listed = base::for_each_entry(tasks->get(), [&](std::string_view name, unsigned char) {
        threads.emplace_back(name);
        return true;
    });
    if (!listed) return base::fail("the threads cannot be listed");
    for (const std::string& thread : threads) {
        auto text = base::sys::read_file((process + "/task/" + thread + "/maps").c_str());
        if (text) return std::optional<std::string>(std::move(*text));
        if (text.error().code != ENOENT && text.error().code != ESRCH) return std::unexpected(text.error());
    }
    return std::nullopt;
}

// Threads: from /proc/PID/status; none when the process is gone.
std::optional<long> thread_count(const std::string& process) {
    auto status = base::sys::read_file((process + "/status").c_str());
    if (!status) return std::nullopt;
    auto at = status->find("\nThreads:");
    if (at == std::string::npos) return std::nullopt;
    return std::strtol(status->c_str() + at + 9, nullptr, 10);
}

// Whether the process maps a file of the disk shared for writing; none when
// that cannot be told. A process none of whose threads could be read is
// gone, or between threads: one with several threads is looked at again.
std::optional<bool> maps_for_writing(Look& look, const std::string& process) {
    auto maps = first_maps(process);
    if (!maps) return std::nullopt;
    if (!*maps) {
        auto threads = thread_count(process);
        if (!threads || *threads < 2) return false;
        maps = first_maps(process);
        if (!maps || !*maps) return std::nullopt;
    }
    // map_files is the process's only; its threads share its memory.
    return maps_write_to_disk(look, process, **maps);
}

// Whether a file table ("fd" of `folder`) holds a file of the disk open for
// writing. A table the kernel refuses to show is passed over.
bool table_writes_to_disk(Look& look, const std::string& folder) {
    std::string fds = folder + "/fd";
    auto opened = base::sys::open_at(AT_FDCWD, fds.c_str(), O_RDONLY | O_DIRECTORY);
    if (!opened) return false;
    int dir = opened->get();
    bool hit = false;
    (void)base::for_each_entry(dir, [&](std::string_view entry, unsigned char) {
        std::string name(entry);
        auto st = base::sys::statx(dir, name.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE);
        if (!st) return !(st.error().code == EACCES || st.error().code == EPERM);
        if (!S_ISREG(st->stx_mode)) return true;
        bool on_disk = st->stx_dev_major == look.disk.device.major && st->stx_dev_minor == look.disk.device.minor;
        std::string path = fds + "/" + name;
        if (!on_disk && !is_overlay(look, ::makedev(st->stx_dev_major, st->stx_dev_minor), path)) return true;
        if (!opened_for_writing(dir, name.c_str())) return true;
        hit = on_disk || overlay_file_on_disk(look, path);
        return !hit;
    });
    return hit;
}

bool opens_for_writing(Look& look, const ProcessEntry& process) {
    for (const std::string& table : distinct_tables(process, KCMP_FILES))
        if (table_writes_to_disk(look, table)) return true;
    return false;
}

}  // namespace

std::optional<FileSystemId> file_system_id(int fd) {
    FsUuidQuery query{};
    if (::ioctl(fd, kGetFsUuid, &query) != 0 || query.length != sizeof query.uuid) return std::nullopt;
    FileSystemId id;
    std::copy_n(query.uuid, id.size(), id.begin());
    return id;
}

std::optional<FileSystemId> overlay_handle_file_system(int type, std::span<const unsigned char> handle) {
    // The header: version, magic, length, flags, the real handle's type,
    // then the UUID of the file system the real handle belongs to.
    size_t at = 0;
    if (type == kOverlayHandle) at = 3;
    else if (type != kOverlayHandleUnpadded) return std::nullopt;
    FileSystemId id;
    if (handle.size() < at + 5 + id.size() || handle[at + 1] != kOverlayHandleMagic) return std::nullopt;
    std::copy_n(handle.begin() + static_cast<long>(at) + 5, id.size(), id.begin());
    return id;
}

std::optional<Writing> look_for_writers(const DiskFiles& disk) {
    auto processes = list_processes();
    if (!processes) return std::nullopt;
    Look look{disk, disk.device.text(), {}};
    Writing found = Writing::none;
    for (const ProcessEntry& process : *processes) {
        auto mapped = maps_for_writing(look, process.folder);
        if (!mapped) return std::nullopt;
        if (*mapped) return Writing::mapped;
        if (found == Writing::none && opens_for_writing(look, process)) found = Writing::open;
    }
    return found;
}

std::optional<Writing> writers_of(const DiskFiles& disk, uid_t user) {
    auto answer = guarded_look(user, [disk] { return look_for_writers(disk); });
    if (!answer) return std::nullopt;
    return *answer;
}

}  // namespace volimod
