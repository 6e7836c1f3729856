// Finding the programs that still use a disk, so that an eject without
// --force can name them instead of pulling the disk from under them. The
// look only reads: "/proc" for executables, mappings, open files, working
// and root folders, and the kernel's sock_diag interface for Unix sockets
// bound to files on the disk, in every network namespace a thread lives in.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "daemon/support/soon.h"
#include "protocol/problem.h"

namespace volimod {

// A disk's device number, split as the C library's makedev encodes it.
struct DiskDevice {
    uint32_t major = 0;
    uint32_t minor = 0;

    static DiskDevice of(dev_t device);
    // "00:2d": the form in which /proc/PID/maps names devices.
    std::string text() const;
    bool operator==(const DiskDevice&) const = default;
};

struct ThreadEntry {
    pid_t tid = 0;
    std::string folder;  // "/proc/PID/task/TID"
};

// One process of "/proc" other than the daemon itself.
struct ProcessEntry {
    pid_t pid = 0;
    std::string folder;  // "/proc/PID"
    std::vector<ThreadEntry> threads;
};

// Inodes of the Unix sockets whose bound file lies on the disk.
using SocketSet = std::unordered_set<uint64_t>;

struct Holder {
    std::string program;     // /proc/PID/comm, or the process ID
    std::string executable;  // last component of /proc/PID/exe, or empty
    bool operator==(const Holder&) const = default;
};

// The programs using the disk, sorted by program then executable, each
// program name once. The calling process is never one of them.
base::Result<std::vector<Holder>> look_for_holders(DiskDevice disk);

// The sockets on the disk in the calling thread's network namespace.
base::Result<SocketSet> unix_sockets_on(DiskDevice disk);

bool holds_disk(const ProcessEntry& process, DiskDevice disk, const SocketSet& sockets);

// Every process of "/proc" but the calling one, with its threads.
base::Result<std::vector<ProcessEntry>> list_processes();

// The folders ("/proc/PID" or ".../task/TID") of the process's distinct
// file tables (`kind` KCMP_FILES) or file-system information (KCMP_FS): the
// process's own, then each thread's that kcmp tells apart from every one
// taken before it. Threads that share a table of their own are one table:
// a process of many threads costs a look once per table, not per thread.
std::vector<std::string> distinct_tables(const ProcessEntry& process, int kind);

// Looks at other programs' files run on threads of their own, at most this
// many at once, and are waited for at most this long: a stuck "/proc" read
// (a process in uninterruptible sleep) must not hold up the daemon. One
// user's requests hold at most half of them, so that one user whose
// programs make every look slow cannot take them all from the others.
inline constexpr int kMostLooks = 4;
inline constexpr int kMostLooksPerUser = kMostLooks / 2;
inline constexpr auto kLookTime = std::chrono::seconds(5);

// The count of looks running now, shared by every kind of look.
std::atomic<int>& running_looks();

// A slot among the running looks for a look on behalf of `user`: false when
// `most_looks` run already or the user holds `most_looks_per_user`. Each
// slot taken is given back once, when its look ends.
bool take_look(uid_t user);
void give_look(uid_t user);

enum class LookMiss { too_many, late, not_started };

// Runs `look` for `user` on a thread of its own when a slot is free
// (`take_look`), and waits for it until `look_time` after its start. A look
// that comes late runs on to its end and its result is dropped; its slot is
// given back when it ends, whoever still waits for it.
template <class F>
auto guarded_look(uid_t user, F look) -> std::expected<std::invoke_result_t<F&>, LookMiss> {
    if (!take_look(user)) return std::unexpected(LookMiss::too_many);
    auto deadline = SoonClock::now() + kLookTime;
    struct Counted {
        uid_t user;
        ~Counted() { give_look(user); }
    };
    auto later = start_soon([look = std::move(look), user]() mutable {
        Counted counted{user};
        return look();
    });
    if (!later.started()) {
        give_look(user);
        return std::unexpected(LookMiss::not_started);
    }
    auto result = later.wait_until(deadline);
    if (!result) return std::unexpected(LookMiss::late);
    return std::move(*result);
}

// The eject's look: nothing when no program uses the disk; else the refusal
// to answer ("busy" naming the programs, or "failed" when the look could
// not be made).
// The look is made on behalf of `user`, who asked for the eject.
std::optional<protocol::Problem> holders_refusal(DiskDevice disk, uid_t user);

}  // namespace volimod
