#include "daemon/disks/writes_stopped.h"

#include "base/log.h"
#include "base/sys.h"

namespace volimod {

namespace {

// The file system's own setting, not the mount's: a bind mount of the disk
// elsewhere (another namespace, a container) must stop writing too.
base::Result<void> reconfigure(int root, const char* flag) {
    base::Fd fs = TRY(base::sys::fspick(root, "", FSPICK_CLOEXEC | FSPICK_EMPTY_PATH));
    TRY(base::sys::fsconfig(fs.get(), FSCONFIG_SET_FLAG, flag, nullptr, 0));
    return base::sys::fsconfig(fs.get(), FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0);
}

}  // namespace

base::Result<void> stop_writes(int root) { return reconfigure(root, "ro"); }

base::Result<void> allow_writes(int root) { return reconfigure(root, "rw"); }

WritesStopped& WritesStopped::operator=(WritesStopped&& other) noexcept {
    if (this != &other) {
        give_back();
        root_ = std::exchange(other.root_, -1);
    }
    return *this;
}

WritesStopped::~WritesStopped() { give_back(); }

void WritesStopped::give_back() {
    if (root_ < 0) return;
    if (auto allowed = allow_writes(std::exchange(root_, -1)); !allowed) {
        base::log_error("a disk that stays could not be made writable again: {}", allowed.error().message);
    }
}

}  // namespace volimod
