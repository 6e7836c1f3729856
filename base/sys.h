// Thin wrappers over the system calls the system uses, one per call. Each
// returns the system's error number in its Error; callers add context.
// Calls the C library lacks (or wraps only in headers that clash with the
// kernel's) go through syscall(2) here.
#pragma once

#include <cstdint>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <linux/stat.h>
#include <string>
#include <sys/statfs.h>
#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
#ifndef MOUNT_ATTR_NOSYMFOLLOW
#define MOUNT_ATTR_NOSYMFOLLOW 0x00200000
#endif

namespace base::sys {

// openat(2); O_CLOEXEC is always added.
Result<Fd> open_at(int dir, const char* path, int flags, mode_t mode = 0);
// openat2(2); O_CLOEXEC is always added.
Result<Fd> openat2(int dir, const char* path, uint64_t flags, uint64_t mode, uint64_t resolve);
Result<struct ::statx> statx(int dir, const char* path, int flags, unsigned mask);

Result<Fd> fsopen(const char* fs_name, unsigned flags);
Result<void> fsconfig(int fs, unsigned cmd, const char* key, const void* value, int aux);
Result<Fd> fsmount(int fs, unsigned flags, unsigned attr_flags);
Result<void> move_mount(int from_dir, const char* from_path, int to_dir, const char* to_path,
                        unsigned flags);
Result<Fd> open_tree(int dir, const char* path, unsigned flags);
Result<Fd> fspick(int dir, const char* path, unsigned flags);
Result<void> umount2(const char* target, int flags);

Result<void> renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                       unsigned flags);
// renameat(2) itself, not renameat2 without flags: the two are different
// calls to a system call filter.
Result<void> renameat(int old_dir, const char* old_path, int new_dir, const char* new_path);
Result<void> unlinkat(int dir, const char* path, int flags);
Result<struct ::statfs> fstatfs(int fd);

// fcntl(2): a copy of the handle, close-on-exec, numbered `lowest` or above
// (F_DUPFD_CLOEXEC); the status flags (F_GETFL), and those flags with
// `added` set (F_SETFL).
Result<Fd> duplicate(int fd, int lowest = 0);
Result<int> status_flags(int fd);
Result<void> add_status_flags(int fd, int added);

// read(2) and pread(2) once, again when interrupted: the bytes read, 0 at
// the end of the file.
Result<size_t> read_some(int fd, void* data, size_t size);
Result<size_t> pread_some(int fd, void* data, size_t size, uint64_t offset);
// Reads until `size` bytes are in or the file ends, again after
// interruptions and short reads: the bytes read, fewer than `size` only
// when the file ended first.
Result<size_t> read_exact(int fd, void* data, size_t size);
Result<size_t> pread_exact(int fd, void* data, size_t size, uint64_t offset);

// getrandom(2) until all of `data` is filled.
Result<void> getrandom(void* data, size_t size);
// waitpid(2), again when interrupted.
Result<pid_t> waitpid(pid_t pid, int* status, int flags);
Result<int> kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2);
// Raw: used between fork and exec, where only the return value matters.
int close_range(unsigned first, unsigned last, unsigned flags);

// mkdir -p with `mode` for every folder made; an existing folder is fine.
Result<void> make_dirs(const std::string& path, mode_t mode);

// Reads until end of file.
Result<std::string> read_all(int fd);
// Reads a whole file by path (for kernel files such as /proc/self/mountinfo).
Result<std::string> read_file(const char* path);
// Writes every byte, retrying interrupted and short writes.
Result<void> write_all(int fd, std::string_view data);

}  // namespace base::sys
