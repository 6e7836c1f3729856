#include "daemon/disks/mount_table_cache.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>

#include "base/fd.h"
#include "base/retry.h"

namespace volimod {

namespace {

struct Cache {
    std::mutex mutex;
    base::Fd watch;  // never read: polled for the table's changes
    std::optional<MountTable> table;
};

Cache& cache() {
    static Cache* one = new Cache;  // used by threads that may outlive static destruction
    return *one;
}

// True when the table may have changed since the last poll: the kernel
// says so once per change, and a poll that fails says so too.
bool changed(int watch) {
    pollfd polled{watch, POLLPRI, 0};
    int ready = base::retry_interrupted([&] { return ::poll(&polled, 1, 0); });
    return ready != 0 && (ready < 0 || (polled.revents & (POLLERR | POLLPRI | POLLNVAL)));
}

}  // namespace

base::Result<MountTable> current_mount_table() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.watch) c.watch.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!c.watch) return read_mount_table();
    // The poll comes first: a change after it is seen by the next one, one
    // before it is in the table read now.
    if (changed(c.watch.get()) || !c.table) {
        c.table.reset();
        c.table = TRY(read_mount_table());
    }
    return *c.table;
}

}  // namespace volimod
