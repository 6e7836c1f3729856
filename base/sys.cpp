#include "base/sys.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base::sys {

namespace {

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
    int r;
    do r = ::openat(dir, path, flags | O_CLOEXEC, mode);
    while (r < 0 && errno == EINTR);
    return fd_or_error(r);
}

Result<Fd> openat2(int dir, const char* path, uint64_t flags, uint64_t mode, uint64_t resolve) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = resolve;
    long r;
    do r = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    while (r < 0 && errno == EINTR);
    return fd_or_error(r);
}

Result<struct ::statx> statx(int dir, const char* path, int flags, unsigned mask) {
    struct ::statx st{};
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

Result<int> kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2) {
    long r = ::syscall(SYS_kcmp, pid1, pid2, type, idx1, idx2);
    if (r < 0) return fail_errno();
    return static_cast<int>(r);
}

int close_range(unsigned first, unsigned last, unsigned flags) {
    return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (::mkdir(prefix.c_str(), mode) < 0 && errno != EEXIST) return fail_errno();
    }
    struct stat st;
    if (::stat(path.c_str(), &st) < 0) return fail_errno();
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::system(ENOTDIR));
    return {};
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

Result<std::string> read_file(const char* path) {
    Fd fd = TRY(open_at(AT_FDCWD, path, O_RDONLY));
    return read_all(fd.get());
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace base::sys
