// crashfs: a FUSE file system for tests that can lose power.
//
//     crashfs BACKING MOUNTPOINT OUT [none|all|random] [SEED]
//
// Every operation at MOUNTPOINT passes through to the folder BACKING, and a
// model (durability.h) follows what of it is durable. On SIGUSR1 the power is
// cut: no operation is answered any more, OUT (an empty folder) receives a
// tree a real power cut could leave (nothing pending, everything pending, or
// a random choice of it, seeded by SEED), crashfs prints "cut" and a line on
// standard output, and from then on answers nothing: programs that wait on
// it wait until they are killed, as they would with the power gone, and no
// write after the cut lands anywhere. Its owner then kills it (SIGKILL) and
// unmounts the folder. SIGTERM before a cut unmounts without one. The status of a file whose last name is
// gone cannot be read (the kernel asks by path). A test only: runs as root, in a private
// mount namespace, with one thread answering so the model sees operations in
// the order the file system made them.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "tests/crashfs/durability.h"

namespace {

using crashfs::Kind;
using crashfs::NodePtr;

struct State {
    std::mutex lock;
    std::string backing;
    crashfs::Durability model;
    std::map<uint64_t, NodePtr> open;  // handles of open files and folders
    uint64_t next = 1;
};
State* state;

std::string backing_path(const char* path) { return state->backing + path; }

// The folder a path's name is in, and the name.
std::pair<NodePtr, std::string> parent_of(const char* path) {
    std::string p = path;
    size_t slash = p.rfind('/');
    NodePtr folder = state->model.find(p.substr(0, slash));
    if (folder && folder->kind != Kind::folder) folder = nullptr;
    return {folder, p.substr(slash + 1)};
}

crashfs::Meta caller_meta(mode_t mode) {
    const fuse_context* who = fuse_get_context();
    return {static_cast<mode_t>(mode & 07777), who->uid, who->gid};
}

// The node an operation is on: its open handle when it has one (an unlinked
// file has no path), else its path.
NodePtr node_of(const char* path, const fuse_file_info* fi) {
    if (fi) {
        auto it = state->open.find(fi->fh);
        if (it != state->open.end()) return it->second;
    }
    return path ? state->model.find(path) : nullptr;
}

uint64_t hold(const NodePtr& node) {
    uint64_t handle = state->next++;
    state->open[handle] = node;
    return handle;
}

int result(int rc) { return rc < 0 ? -errno : 0; }

int cf_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (node && node->kind == Kind::file) return result(::fstat(node->data.get(), st));
    if (!path) return -ENOENT;
    return result(::lstat(backing_path(path).c_str(), st));
}

int cf_readlink(const char* path, char* buf, size_t size) {
    std::lock_guard guard(state->lock);
    ssize_t n = ::readlink(backing_path(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int cf_mkdir(const char* path, mode_t mode) {
    std::lock_guard guard(state->lock);
    auto [folder, name] = parent_of(path);
    if (!folder) return -ENOENT;
    std::string at = backing_path(path);
    crashfs::Meta meta = caller_meta(mode);
    if (::mkdir(at.c_str(), meta.mode) < 0) return -errno;
    if (::lchown(at.c_str(), meta.uid, meta.gid) < 0) return -errno;
    state->model.named(folder, name, crashfs::make_node(Kind::folder, meta));
    return 0;
}

int remove_name(const char* path, int flags) {
    std::lock_guard guard(state->lock);
    auto [folder, name] = parent_of(path);
    if (!folder) return -ENOENT;
    if (::unlinkat(AT_FDCWD, backing_path(path).c_str(), flags) < 0) return -errno;
    state->model.removed(folder, name);
    return 0;
}

int cf_unlink(const char* path) { return remove_name(path, 0); }
int cf_rmdir(const char* path) { return remove_name(path, AT_REMOVEDIR); }

int cf_symlink(const char* target, const char* path) {
    std::lock_guard guard(state->lock);
    auto [folder, name] = parent_of(path);
    if (!folder) return -ENOENT;
    std::string at = backing_path(path);
    crashfs::Meta meta = caller_meta(0777);
    if (::symlink(target, at.c_str()) < 0) return -errno;
    if (::lchown(at.c_str(), meta.uid, meta.gid) < 0) return -errno;
    NodePtr link = crashfs::make_node(Kind::link, meta);
    link->target = target;
    state->model.named(folder, name, link);
    return 0;
}

int cf_rename(const char* from, const char* to, unsigned int flags) {
    std::lock_guard guard(state->lock);
    auto [from_folder, from_name] = parent_of(from);
    auto [to_folder, to_name] = parent_of(to);
    if (!from_folder || !to_folder) return -ENOENT;
    if (::renameat2(AT_FDCWD, backing_path(from).c_str(), AT_FDCWD, backing_path(to).c_str(), flags) < 0)
        return -errno;
    state->model.renamed(from_folder, from_name, to_folder, to_name, flags & RENAME_EXCHANGE);
    return 0;
}

int cf_link(const char* from, const char* to) {
    std::lock_guard guard(state->lock);
    NodePtr node = state->model.find(from);
    auto [folder, name] = parent_of(to);
    if (!node || !folder) return -ENOENT;
    if (::link(backing_path(from).c_str(), backing_path(to).c_str()) < 0) return -errno;
    state->model.named(folder, name, node);
    return 0;
}

// A file's owner and mode become durable with its data; a folder's or a
// link's at once (nothing here depends on when).
int cf_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -ENOENT;
    if (node->kind == Kind::file) return result(::fchmod(node->data.get(), mode));
    if (::chmod(backing_path(path).c_str(), mode) < 0) return -errno;
    node->durable_meta.mode = mode & 07777;
    return 0;
}

int cf_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -ENOENT;
    if (node->kind == Kind::file) return result(::fchown(node->data.get(), uid, gid));
    if (::lchown(backing_path(path).c_str(), uid, gid) < 0) return -errno;
    if (uid != static_cast<uid_t>(-1)) node->durable_meta.uid = uid;
    if (gid != static_cast<gid_t>(-1)) node->durable_meta.gid = gid;
    return 0;
}

int cf_truncate(const char* path, off_t size, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -ENOENT;
    if (node->kind != Kind::file) return -EISDIR;
    return result(::ftruncate(node->data.get(), size));
}

int cf_open(const char* path, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = state->model.find(path);
    if (!node) return -ENOENT;
    if (node->kind != Kind::file) return -EISDIR;
    if ((fi->flags & O_TRUNC) && ::ftruncate(node->data.get(), 0) < 0) return -errno;
    fi->fh = hold(node);
    return 0;
}

int cf_create(const char* path, mode_t mode, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    auto [folder, name] = parent_of(path);
    if (!folder) return -ENOENT;
    crashfs::Meta meta = caller_meta(mode);
    base::Fd fd(::open(backing_path(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, meta.mode));
    if (!fd) return -errno;
    if (::fchown(fd.get(), meta.uid, meta.gid) < 0) return -errno;
    NodePtr node = crashfs::make_node(Kind::file, meta);
    node->data = std::move(fd);
    state->model.named(folder, name, node);
    fi->fh = hold(node);
    return 0;
}

int cf_read(const char* path, char* buf, size_t size, off_t at, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -EBADF;
    ssize_t n = ::pread(node->data.get(), buf, size, at);
    return n < 0 ? -errno : static_cast<int>(n);
}

int cf_write(const char* path, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -EBADF;
    ssize_t n = ::pwrite(node->data.get(), buf, size, at);
    return n < 0 ? -errno : static_cast<int>(n);
}

int cf_statfs(const char*, struct statvfs* st) {
    std::lock_guard guard(state->lock);
    return result(::statvfs(state->backing.c_str(), st));
}

int cf_release(const char*, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    state->open.erase(fi->fh);
    return 0;
}

int cf_fsync(const char* path, int, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -EBADF;
    auto synced = state->model.file_synced(*node);
    return synced ? 0 : -EIO;
}

int cf_opendir(const char* path, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = state->model.find(path);
    if (!node) return -ENOENT;
    if (node->kind != Kind::folder) return -ENOTDIR;
    fi->fh = hold(node);
    return 0;
}

int cf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, child] : node->live) fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int cf_fsyncdir(const char* path, int, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -EBADF;
    state->model.folder_synced(node);
    return 0;
}

int cf_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (node && node->kind == Kind::file) return result(::futimens(node->data.get(), tv));
    if (!path) return -ENOENT;
    return result(::utimensat(AT_FDCWD, backing_path(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int cf_fallocate(const char* path, int mode, off_t at, off_t length, fuse_file_info* fi) {
    std::lock_guard guard(state->lock);
    NodePtr node = node_of(path, fi);
    if (!node) return -EBADF;
    return result(::fallocate(node->data.get(), mode, at, length));
}

void* cf_init(fuse_conn_info*, fuse_config* cfg) {
    // No caching of names or attributes (the model is the truth), no
    // ".fuse_hidden" files for unlinked open files (they would be names).
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = cf_init;
    ops.getattr = cf_getattr;
    ops.readlink = cf_readlink;
    ops.mkdir = cf_mkdir;
    ops.unlink = cf_unlink;
    ops.rmdir = cf_rmdir;
    ops.symlink = cf_symlink;
    ops.rename = cf_rename;
    ops.link = cf_link;
    ops.chmod = cf_chmod;
    ops.chown = cf_chown;
    ops.truncate = cf_truncate;
    ops.open = cf_open;
    ops.create = cf_create;
    ops.read = cf_read;
    ops.write = cf_write;
    ops.statfs = cf_statfs;
    ops.release = cf_release;
    ops.fsync = cf_fsync;
    ops.opendir = cf_opendir;
    ops.readdir = cf_readdir;
    ops.releasedir = cf_release;
    ops.fsyncdir = cf_fsyncdir;
    ops.utimens = cf_utimens;
    ops.fallocate = cf_fallocate;
    return ops;
}

// Waits for SIGUSR1, then cuts: takes the model's lock for good (nothing is
// answered any more), writes what survives and says so.
void cut_on_signal(std::string out, crashfs::Cut cut, uint64_t seed) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    state->lock.lock();
    size_t pending = state->model.pending();
    std::mt19937_64 rng(seed);
    auto written = state->model.materialise(out, cut, rng);
    if (!written) {
        std::fprintf(stderr, "crashfs: %s\n", written.error().message.c_str());
        std::printf("not cut\n");
    } else {
        std::printf("cut with %zu name changes pending\n", pending);
    }
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: crashfs BACKING MOUNTPOINT OUT [none|all|random] [SEED]\n");
        return 64;
    }
    std::string kind = argc > 4 ? argv[4] : "random";
    crashfs::Cut cut = kind == "none" ? crashfs::Cut::none : kind == "all" ? crashfs::Cut::all : crashfs::Cut::random;
    uint64_t seed = argc > 5 ? std::stoull(argv[5]) : 1;
    ::umask(0);
    auto model = crashfs::Durability::scan(argv[1]);
    if (!model) {
        std::fprintf(stderr, "crashfs: %s\n", model.error().message.c_str());
        return 1;
    }
    State s{.backing = argv[1], .model = std::move(*model)};
    state = &s;

    // SIGUSR1 only for the cutting thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(cut_on_signal, std::string(argv[3]), cut, seed).detach();

    const char* args[] = {"crashfs", "-o", "allow_other,default_permissions,fsname=crashfs,subtype=crashfs"};
    fuse_args fargs = FUSE_ARGS_INIT(3, const_cast<char**>(args));
    fuse_operations ops = operations();
    fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    if (!fs || fuse_mount(fs, argv[2]) != 0) {
        std::fprintf(stderr, "crashfs: %s cannot be mounted\n", argv[2]);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(fs));
    int rc = fuse_loop(fs);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc == 0 ? 0 : 1;
}
