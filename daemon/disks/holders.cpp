/*
 * Finds which processes use a disk by reading /proc and the kernel's socket diagnostics.
 * list_processes takes a snapshot of every other process with its threads.
 * sockets_of_every_namespace gathers the inodes of Unix sockets bound to files on the disk, once
 * per network namespace. holds_disk then checks each process's executable and mappings, its
 * distinct file tables and its working and root folders. look_for_holders ties these together and
 * sorts the names, and holders_refusal runs it through guarded_look, whose slots take_look and
 * give_look count in running_looks and in a per-user map under a mutex.
 */
#include "daemon/disks/holders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <mutex>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unistd.h>

#include "base/listing.h"
#include "base/retry.h"
#include "base/sys.h"
#include "daemon/disks/names.h"

namespace volimod {

namespace {

using base::Fd;
using base::Result;

// Parses a /proc entry name as a number: ASCII digits only, at most nine of them, so the value
// stays below 10^9 and cannot overflow pid_t. "1234" gives 1234, while "self", "12a" or an empty
// name give nothing.
std::optional<pid_t> number_of(std::string_view name) {
    if (name.empty() || name.size() > 9) return std::nullopt;
    pid_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Opens a folder by absolute path; AT_FDCWD would only matter for a relative one.
Result<Fd> open_folder(const std::string& path) {
    return base::sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
}

// Collects the numbered entries of an open folder and skips names such as "self". The listing's
// error goes to `outcome`, and the numbers gathered before a failure are still returned.
std::vector<pid_t> numbered_entries(int dir, Result<void>& outcome) {
    std::vector<pid_t> numbers;
    outcome = base::for_each_entry(dir, [&](std::string_view name, unsigned char) {
        if (auto n = number_of(name)) numbers.push_back(*n);
        return true;
    });
    return numbers;
}

}  // namespace

Result<std::vector<ProcessEntry>> list_processes() {
    auto opened = open_folder("/proc");
    if (!opened) return std::unexpected(opened.error().with_context("/proc"));
    Fd proc = std::move(*opened);
    Result<void> listed;
    std::vector<pid_t> pids = numbered_entries(proc.get(), listed);
    // A failed /proc listing fails the whole look, since any process could be missed.
    if (!listed) return std::unexpected(listed.error().with_context("/proc"));
    pid_t self = ::getpid();
    std::vector<ProcessEntry> processes;
    processes.reserve(pids.size());
    for (pid_t pid : pids) {
        if (pid == self) continue;
        ProcessEntry process{pid, fmt::format("/proc/{}", pid), {}};
        // The thread list is best effort: a process that exits between the two listings keeps an
        // empty list, and memory_on_disk then finds nothing in it.
        if (auto task = open_folder(process.folder + "/task")) {
            Result<void> ignored;
            for (pid_t tid : numbered_entries(task->get(), ignored))
                process.threads.push_back({tid, fmt::format("{}/task/{}", process.folder, tid)});
        }
        processes.push_back(std::move(process));
    }
    return processes;
}

namespace {

// statx following the link: /proc's links lead to the files themselves.
std::optional<struct ::statx> look_at(int dir, const char* name, unsigned mask) {
    // Any statx failure, such as a process that ended or a link the kernel will not show, reads as
    // nothing to match.
    auto st = base::sys::statx(dir, name, AT_STATX_DONT_SYNC, mask);
    if (!st) return std::nullopt;
    return *st;
}

// Compares the device of the file that a statx describes with the disk's split major and minor.
bool on_disk(const struct ::statx& st, DiskDevice disk) {
    return st.stx_dev_major == disk.major && st.stx_dev_minor == disk.minor;
}

bool link_on_disk(int dir, const char* name, DiskDevice disk) {
    auto st = look_at(dir, name, STATX_TYPE);
    return st && on_disk(*st, disk);
}

// The fourth field of a maps line is the device of the mapped file.
bool maps_name_device(std::string_view maps, std::string_view device) {
    // Example: the line "7f00-7f10 r-xp 00000000 08:02 1234 /bin/x" loses three fields and their
    // spaces, leaving "08:02 1234 /bin/x", whose text before the next space is compared with
    // `device`. A line with fewer than four fields is cleared and matches nothing.
    while (!maps.empty()) {
        size_t end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        // The last line need not end in a newline; npos then leaves nothing more to scan.
        maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
        for (int field = 0; field < 3; ++field) {
            size_t space = line.find(' ');
            if (space == std::string_view::npos) {
                line = {};
                break;
            }
            line.remove_prefix(space + 1);
        }
        if (line.substr(0, line.find(' ')) == device && !line.empty()) return true;
    }
    return false;
}

bool fd_table_on_disk(const std::string& folder, DiskDevice disk, const SocketSet& sockets) {
    // A table that cannot be opened, as for an ended process, counts as not holding the disk.
    auto fds = open_folder(folder + "/fd");
    if (!fds) return false;
    bool hit = false, denied = false;
    int dir = fds->get();
    (void)base::for_each_entry(dir, [&](std::string_view name, unsigned char) {
        // Once hit is set, returning false asks the listing to stop.
        if (hit) return false;
        // Descriptor names are short numbers; a name of 16 bytes or more cannot be copied with its
        // NUL and is passed over.
        char z[16];
        if (name.size() >= sizeof z) return true;
        std::memcpy(z, name.data(), name.size());
        z[name.size()] = 0;
        // statx follows the fd link and so sees the open file itself. A socket reports its own
        // inode there, which is matched against the sock_diag set, because its device is not the
        // disk's.
        auto st = base::sys::statx(dir, z, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO);
        if (!st) {
            // The kernel refuses every entry of a table it refuses one of:
            // asking for the rest only costs time.
            if (st.error().code == EACCES || st.error().code == EPERM) hit = denied = true;
            return !hit;
        }
        if (on_disk(*st, disk)) hit = true;
        else if (S_ISSOCK(st->stx_mode) && sockets.contains(st->stx_ino)) hit = true;
        return !hit;
    });
    // A refused table sets hit only to stop the listing; denied then turns the answer into false,
    // so a table the kernel will not show counts as not holding the disk.
    return hit && !denied;
}

// These are the cwd and root links of one file-system information block; either one on the disk
// counts as a hold.
bool folders_on_disk(const std::string& folder, DiskDevice disk) {
    return link_on_disk(AT_FDCWD, (folder + "/cwd").c_str(), disk) ||
           link_on_disk(AT_FDCWD, (folder + "/root").c_str(), disk);
}

// Threads of one process share its memory, so one maps file tells for all
// of them; the executable is looked at until then. An empty file is a
// thread that has ended (a leader that left while its threads run on): the
// next thread tells.
bool memory_on_disk(const ProcessEntry& process, DiskDevice disk) {
    // The device in the form that maps uses: major 8 and minor 2 give "08:02".
    std::string device = disk.text();
    for (const ThreadEntry& thread : process.threads) {
        if (link_on_disk(AT_FDCWD, (thread.folder + "/exe").c_str(), disk)) return true;
        auto maps = base::sys::read_file((thread.folder + "/maps").c_str());
        // The first non-empty maps file decides for the whole process. A refused one ends the look
        // at memory with false, and any other failure or an empty file moves on to the next
        // thread.
        if (maps && !maps->empty()) return maps_name_device(*maps, device);
        if (!maps && (maps.error().code == EACCES || maps.error().code == EPERM)) return false;
    }
    return false;
}

// Strips trailing whitespace, such as the newline that comm ends with: "bash\n" gives "bash".
std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                             text.back() == '\r' || text.back() == '\v' || text.back() == '\f'))
        text.pop_back();
    return text;
}

Holder holder_of(const ProcessEntry& process) {
    Holder holder;
    auto comm = base::sys::read_file((process.folder + "/comm").c_str());
    // A process whose comm cannot be read is named by its PID.
    holder.program = comm ? trim_end(std::move(*comm)) : std::to_string(process.pid);
    char target[4096];
    // readlink adds no NUL, so the view is built from the returned length; a target longer than
    // the buffer is cut at 4096 bytes.
    ssize_t n = ::readlink((process.folder + "/exe").c_str(), target, sizeof target);
    if (n > 0) {
        std::string_view path(target, static_cast<size_t>(n));
        if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
        // The kernel appends " (deleted)" to a link whose file is gone: "/usr/bin/app (deleted)"
        // gives "app".
        if (size_t deleted = path.find(" (deleted)"); deleted != std::string_view::npos)
            path = path.substr(0, deleted);
        holder.executable = lossy_utf8(path);
    }
    return holder;
}

// A namespace file's inode tells namespaces apart. 0 stands for one that could not be looked at,
// and threads in such a namespace are skipped.
uint64_t namespace_of(const std::string& path) {
    auto st = look_at(AT_FDCWD, path.c_str(), STATX_INO);
    return st ? st->stx_ino : 0;
}

// Only this short-lived thread enters the other namespace; it ends with the
// query, so no thread of the daemon stays outside the daemon's namespace.
Result<SocketSet> sockets_in_namespace(int ns, DiskDevice disk) {
    // The placeholder never reaches the caller when the thread runs, because the thread sets
    // result on both of its paths.
    Result<SocketSet> result = base::fail("not asked");
    try {
        std::thread query([&] {
            // setns changes only the calling thread's network namespace, which is why the query
            // runs on a new thread.
            if (::setns(ns, CLONE_NEWNET) < 0) {
                result = base::fail_errno("a network namespace cannot be entered");
                return;
            }
            result = unix_sockets_on(disk);
        });
        // Joining before the return keeps `result`, captured by reference, alive for the thread. A
        // thread that cannot be made throws system_error, which is turned into an error here.
        query.join();
    } catch (const std::system_error& e) {
        return std::unexpected(base::Error::system(e.code().value()));
    }
    return result;
}

Result<SocketSet> sockets_of_every_namespace(const std::vector<ProcessEntry>& processes, DiskDevice disk) {
    // The daemon's own namespace is asked directly and its inode is marked seen, so a thread that
    // shares it is not queried again.
    SocketSet sockets = TRY(unix_sockets_on(disk));
    std::unordered_set<uint64_t> seen{namespace_of("/proc/self/ns/net")};
    for (const ProcessEntry& process : processes) {
        for (const ThreadEntry& thread : process.threads) {
            std::string path = thread.folder + "/ns/net";
            uint64_t ns = namespace_of(path);
            if (ns == 0 || seen.contains(ns)) continue;
            // The namespace is marked seen only after its file opens, so another thread in the
            // same namespace can still stand in for one that ended.
            auto file = base::sys::open_at(AT_FDCWD, path.c_str(), O_RDONLY);
            if (!file) continue;  // the thread ended meanwhile
            seen.insert(ns);
            // A failed query in any namespace fails the whole look, since sockets there could be
            // missed.
            SocketSet more = TRY(sockets_in_namespace(file->get(), disk));
            sockets.insert(more.begin(), more.end());
        }
    }
    return sockets;
}

}  // namespace

// Splits dev_t with the C library's major and minor macros.
DiskDevice DiskDevice::of(dev_t device) {
    return DiskDevice{static_cast<uint32_t>(major(device)), static_cast<uint32_t>(minor(device))};
}

// Hex with at least two digits each: major 0 and minor 45 give "00:2d".
std::string DiskDevice::text() const { return fmt::format("{:02x}:{:02x}", major, minor); }

// A function-local static, so it is made on first use whatever the order of static initialisation.
std::atomic<int>& running_looks() {
    static std::atomic<int> count{0};
    return count;
}

namespace {

struct UserLooks {
    std::mutex mutex;
    std::unordered_map<uid_t, int> held;
};

UserLooks& user_looks() {
    // Allocated and never freed, so a look thread that ends after static destruction still finds
    // the map and its mutex alive.
    static UserLooks* looks = new UserLooks;  // given back by threads that may outlive static destruction
    return *looks;
}

}  // namespace

// Both counts change under the mutex. The user's limit is checked first; then the global count is
// raised, and lowered back if it was already at kMostLooks, so a refused call leaves both counts
// as they were. With kMostLooks 4 and four looks running, fetch_add returns 4, the slot is refused
// and the count is back at 4.
bool take_look(uid_t user) {
    UserLooks& looks = user_looks();
    std::lock_guard lock(looks.mutex);
    auto it = looks.held.find(user);
    if (it != looks.held.end() && it->second >= kMostLooksPerUser) return false;
    auto& running = running_looks();
    if (running.fetch_add(1) >= kMostLooks) {
        running.fetch_sub(1);
        return false;
    }
    ++looks.held[user];
    return true;
}

// The user's entry is erased when it reaches zero, so the map holds only users with looks running.
void give_look(uid_t user) {
    UserLooks& looks = user_looks();
    std::lock_guard lock(looks.mutex);
    running_looks().fetch_sub(1);
    if (auto it = looks.held.find(user); it != looks.held.end() && --it->second <= 0) looks.held.erase(it);
}

// A thread that kcmp cannot compare with a table (the kernel refuses to
// show it, or it ended) is passed over like any file that cannot be
// examined.
std::vector<std::string> distinct_tables(const ProcessEntry& process, int kind) {
    // The process folder stands for the leader's table. owners holds the PID or TID of each table
    // taken so far, in step with folders.
    std::vector<std::string> folders{process.folder};
    std::vector<pid_t> owners{process.pid};
    for (const ThreadEntry& thread : process.threads) {
        // The leader is already the first owner.
        if (thread.tid == process.pid) continue;
        bool compared = false, seen = false;
        for (pid_t owner : owners) {
            // kcmp gives 0 when both tasks share the resource of `kind`; any other order means a
            // different one.
            auto order = base::sys::kcmp(owner, thread.tid, kind, 0, 0);
            if (!order) continue;
            compared = true;
            if (*order == 0) {
                seen = true;
                break;
            }
        }
        // Example: threads 100 (the leader), 101 and 102, where only 102 has a table of its own.
        // 101 compares 0 with 100 and is skipped; 102 differs and is added, giving "/proc/100" and
        // "/proc/100/task/102".
        if (!compared || seen) continue;
        owners.push_back(thread.tid);
        folders.push_back(thread.folder);
    }
    return folders;
}

Result<SocketSet> unix_sockets_on(DiskDevice disk) {
    // A NETLINK_SOCK_DIAG socket dumps the sockets of the calling thread's network namespace.
    int raw = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (raw < 0) return base::fail_errno();
    Fd socket(raw);

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    static_assert(sizeof message == 40);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    // Asks for every socket state, and for the VFS attribute that carries the device and inode of
    // the file a socket is bound to.
    message.request.udiag_states = ~0u;
    message.request.udiag_show = UDIAG_SHOW_VFS;
    // A zeroed address whose family is netlink addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = base::retry_interrupted([&] {
        return ::sendto(socket.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    });
    if (sent < 0) return base::fail_errno();

    SocketSet sockets;
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        ssize_t n = base::retry_interrupted([&] { return ::recv(socket.get(), buffer.data(), buffer.size(), 0); });
        if (n < 0) return base::fail_errno();
        // A dump normally ends with NLMSG_DONE; end of data also returns what was found.
        if (n == 0) return sockets;
        size_t size = static_cast<size_t>(n);
        // Walks the messages of one datagram. A header that claims more than remains, or less than
        // its own size, ends this datagram's walk, and the next recv is read.
        for (size_t at = 0; size - at >= sizeof(nlmsghdr);) {
            nlmsghdr header;
            std::memcpy(&header, buffer.data() + at, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) break;
            if (header.nlmsg_type == NLMSG_ERROR) return base::fail("sock_diag refused the request");
            if (header.nlmsg_type == NLMSG_DONE) return sockets;
            const unsigned char* body = buffer.data() + at + sizeof header;
            size_t body_size = header.nlmsg_len - sizeof header;
            // The 16-byte unix_diag_msg comes first, with the socket's inode at byte 4. Netlink
            // attributes follow it, each opening with a 2-byte length and a 2-byte type.
            if (body_size >= 16) {
                uint32_t inode;
                std::memcpy(&inode, body + 4, 4);
                for (size_t a = 16; body_size - a >= 4;) {
                    uint16_t length, type;
                    std::memcpy(&length, body + a, 2);
                    std::memcpy(&type, body + a + 2, 2);
                    if (length < 4 || length > body_size - a) break;
                    if (type == UNIX_DIAG_VFS && length >= 12) {
                        uint32_t device;
                        // The VFS attribute holds the bound file's inode and then its device,
                        // after the 4-byte attribute header. The device uses the kernel's own
                        // numbering, with the minor in the low 20 bits: 0x0080002d gives major 8,
                        // minor 45.
                        std::memcpy(&device, body + a + 8, 4);
                        if ((device >> 20) == disk.major && (device & 0xfffff) == disk.minor)
                            sockets.insert(inode);
                    }
                    // Attributes are padded to 4 bytes: a length of 13 moves on by 16.
                    a += (length + 3u) & ~3u;
                }
            }
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

// The executable and mappings are checked first, then each distinct file table, then each distinct
// set of working and root folders.
bool holds_disk(const ProcessEntry& process, DiskDevice disk, const SocketSet& sockets) {
    if (memory_on_disk(process, disk)) return true;
    for (const std::string& table : distinct_tables(process, KCMP_FILES))
        if (fd_table_on_disk(table, disk, sockets)) return true;
    for (const std::string& folders : distinct_tables(process, KCMP_FS))
        if (folders_on_disk(folders, disk)) return true;
    return false;
}

Result<std::vector<Holder>> look_for_holders(DiskDevice disk) {
    std::vector<ProcessEntry> processes = TRY(list_processes());
    // Gathered once, before the processes are checked, and shared by every fd table.
    SocketSet sockets = TRY(sockets_of_every_namespace(processes, disk));
    std::vector<Holder> holders;
    for (const ProcessEntry& process : processes)
        if (holds_disk(process, disk, sockets)) holders.push_back(holder_of(process));
    // Sorting by program and then by executable puts equal programs side by side, so unique keeps,
    // for each program, the entry whose executable sorts first.
    std::ranges::sort(holders, [](const Holder& a, const Holder& b) {
        return std::tie(a.program, a.executable) < std::tie(b.program, b.executable);
    });
    auto repeated = std::ranges::unique(holders, {}, &Holder::program);
    holders.erase(repeated.begin(), repeated.end());
    return holders;
}

std::optional<protocol::Problem> holders_refusal(DiskDevice disk, uid_t user) {
    // too_many, late and not_started each become a failed answer that tells the user to force the
    // eject.
    auto outcome = guarded_look(user, [disk] { return look_for_holders(disk); });
    if (!outcome) {
        switch (outcome.error()) {
        case LookMiss::too_many:
            return protocol::problem::Failed{
                "earlier looks at the programs' lists have not ended: eject it with --force"};
        case LookMiss::late:
            return protocol::problem::Failed{
                "the programs using it could not be looked at in time: eject it with --force"};
        case LookMiss::not_started:
            return protocol::problem::Failed{fmt::format(
                "the programs using it could not be looked at ({}): eject it with --force",
                base::system_error_text(EAGAIN))};
        }
    }
    // The look ran but returned an error, whose message goes into the answer.
    if (!*outcome)
        return protocol::problem::Failed{fmt::format(
            "the programs using it could not be looked at ({}): eject it with --force", outcome->error().message)};
    if ((*outcome)->empty()) return std::nullopt;
    protocol::problem::Busy busy;
    // programs and files are filled in step, so index i of each describes the same holder.
    for (Holder& holder : **outcome) {
        busy.programs.push_back(std::move(holder.program));
        busy.files.push_back(std::move(holder.executable));
    }
    return busy;
}

}  // namespace volimod
