/*
 * Each wrapper makes one system call and turns its return into a Result: a negative return becomes
 * the errno error through fail_errno, and anything else becomes the value, as an Fd where the call
 * hands back a handle. Calls the C library lacks go through syscall(2) with their SYS_ numbers.
 * Only the open, read, write, waitpid and getrandom calls go through retry_interrupted; the mount
 * calls, statx, renames and fcntl are made once. The loops that read or write whole buffers build
 * on read_some and pread_some, and read_file builds on open_at and read_all.
 */
#include "base/sys.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/retry.h"

namespace base::sys {

namespace {

// Any negative return counts as failure; a non-negative one is the new handle's number, narrowed
// from long to int only after that check.
Result<Fd> fd_or_error(long r) {
    if (r < 0) return fail_errno();
    return Fd(static_cast<int>(r));
}

Result<void> ok_or_error(long r) {
    if (r < 0) return fail_errno();
    return {};
}

}  // namespace

Result<Fd> open_at(int dir, const char* path, int flags, mode_t mode) {
    // O_CLOEXEC is or-ed into whatever the caller passes, so no handle opened here survives an
    // exec; the lambda makes the same openat call again after each EINTR.
    return fd_or_error(retry_interrupted([&] { return ::openat(dir, path, flags | O_CLOEXEC, mode); }));
}

Result<Fd> openat2(int dir, const char* path, uint64_t flags, uint64_t mode, uint64_t resolve) {
    // Zeroing first leaves no field unset, and sizeof how tells the kernel which size of open_how
    // it is given.
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = resolve;
    return fd_or_error(retry_interrupted([&] { return ::syscall(SYS_openat2, dir, path, &how, sizeof how); }));
}

Result<struct ::statx> statx(int dir, const char* path, int flags, unsigned mask) {
    struct ::statx st{};
    // The kernel fills st only on success; unlike the opens, this is not made again after EINTR.
    if (::syscall(SYS_statx, dir, path, flags, mask, &st) < 0) return fail_errno();
    return st;
}

Result<Fd> fsopen(const char* fs_name, unsigned flags) {
    return fd_or_error(::syscall(SYS_fsopen, fs_name, flags));
}

Result<void> fsconfig(int fs, unsigned cmd, const char* key, const void* value, int aux) {
    return ok_or_error(::syscall(SYS_fsconfig, fs, cmd, key, value, aux));
}

Result<Fd> fsmount(int fs, unsigned flags, unsigned attr_flags) {
    return fd_or_error(::syscall(SYS_fsmount, fs, flags, attr_flags));
}

Result<void> move_mount(int from_dir, const char* from_path, int to_dir, const char* to_path,
                        unsigned flags) {
    return ok_or_error(::syscall(SYS_move_mount, from_dir, from_path, to_dir, to_path, flags));
}

Result<Fd> open_tree(int dir, const char* path, unsigned flags) {
    return fd_or_error(::syscall(SYS_open_tree, dir, path, flags));
}

Result<Fd> fspick(int dir, const char* path, unsigned flags) {
    return fd_or_error(::syscall(SYS_fspick, dir, path, flags));
}

Result<void> umount2(const char* target, int flags) {
    return ok_or_error(::syscall(SYS_umount2, target, flags));
}

Result<void> renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                       unsigned flags) {
    return ok_or_error(::syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags));
}

Result<void> renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
    return ok_or_error(::renameat(old_dir, old_path, new_dir, new_path));
}

Result<void> unlinkat(int dir, const char* path, int flags) { return ok_or_error(::unlinkat(dir, path, flags)); }

Result<struct ::statfs> fstatfs(int fd) {
    struct ::statfs figures{};
    if (::fstatfs(fd, &figures) < 0) return fail_errno();
    return figures;
}

Result<Fd> duplicate(int fd, int lowest) { return fd_or_error(::fcntl(fd, F_DUPFD_CLOEXEC, lowest)); }

Result<int> status_flags(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail_errno();
    return flags;
}

Result<void> add_status_flags(int fd, int added) {
    // F_SETFL replaces the whole set of status flags, so the current flags are read first and
    // `added` is or-ed into them, leaving the others as they were.
    int flags = TRY(status_flags(fd));
    return ok_or_error(::fcntl(fd, F_SETFL, flags | added));
}

Result<size_t> read_some(int fd, void* data, size_t size) {
    ssize_t n = retry_interrupted([&] { return ::read(fd, data, size); });
    if (n < 0) return fail_errno();
    return static_cast<size_t>(n);
}

Result<size_t> pread_some(int fd, void* data, size_t size, uint64_t offset) {
    ssize_t n = retry_interrupted([&] { return ::pread(fd, data, size, static_cast<off_t>(offset)); });
    if (n < 0) return fail_errno();
    return static_cast<size_t>(n);
}

// A zero read means end of file and ends the loop early, so the count may be short: asking 10
// bytes of a 6-byte file reads 6, then 0, and returns 6. A read error returns that error rather
// than a count.
Result<size_t> read_exact(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        size_t n = TRY(read_some(fd, bytes + done, size - done));
        if (n == 0) break;
        done += n;
    }
    return done;
}

Result<size_t> pread_exact(int fd, void* data, size_t size, uint64_t offset) {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        // The offset moves on with done, so after a short read the next pread starts where it
        // stopped instead of rereading from `offset`.
        size_t n = TRY(pread_some(fd, bytes + done, size - done, offset + done));
        if (n == 0) break;
        done += n;
    }
    return done;
}

Result<void> getrandom(void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    for (size_t done = 0; done < size;) {
        // getrandom may fill fewer bytes than asked, so the loop carries on from done until all
        // `size` bytes are filled.
        ssize_t n = retry_interrupted([&] { return ::getrandom(bytes + done, size - done, 0); });
        if (n < 0) return fail_errno();
        done += static_cast<size_t>(n);
    }
    return {};
}

Result<pid_t> waitpid(pid_t pid, int* status, int flags) {
    pid_t ended = retry_interrupted([&] { return ::waitpid(pid, status, flags); });
    if (ended < 0) return fail_errno();
    return ended;
}

Result<int> kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2) {
    long r = ::syscall(SYS_kcmp, pid1, pid2, type, idx1, idx2);
    if (r < 0) return fail_errno();
    return static_cast<int>(r);
}

int close_range(unsigned first, unsigned last, unsigned flags) {
    // syscall returns long; a failure's -1 survives the narrowing to int.
    return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

// Each prefix that ends just before a slash is made in turn, then the whole path when i reaches
// the size: for "/a/b", mkdir runs on "/a" and then "/a/b". Starting i at 1 keeps a leading slash
// from giving an empty prefix.
Result<void> make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        // EEXIST is passed over at every step, and a folder that exists keeps its mode; this is
        // why the stat below checks that what exists at `path` is a folder, so a file of that name
        // gives ENOTDIR.
        if (::mkdir(prefix.c_str(), mode) < 0 && errno != EEXIST) return fail_errno();
    }
    struct stat st;
    if (::stat(path.c_str(), &st) < 0) return fail_errno();
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::system(ENOTDIR));
    return {};
}

// Reads in 64 KiB pieces through a stack buffer until a zero read; an error returns the error and
// drops what was read.
Result<std::string> read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        size_t n = TRY(read_some(fd, buffer, sizeof buffer));
        if (n == 0) return out;
        out.append(buffer, n);
    }
}

Result<std::string> read_file(const char* path) {
    // A relative path is taken from the working folder (AT_FDCWD).
    Fd fd = TRY(open_at(AT_FDCWD, path, O_RDONLY));
    return read_all(fd.get());
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = retry_interrupted([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) return fail_errno();
        // Each write sends what it can; removing its count from the front makes the next write
        // start at the first byte not yet sent.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace base::sys
