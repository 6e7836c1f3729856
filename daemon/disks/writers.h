// Programs that may be writing to a disk's files where its change log cannot
// hear them. A write through a shared mapping makes no event, and only the
// first write to a page moves the file's times; the close that would tell
// the log such writes are over comes only at the last close of the file. So
// a save may trust the log only while no file of the disk is mapped shared
// for writing or open for writing. The look reads "/proc": each process's
// memory map with its map_files, and each of its distinct file tables.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <sys/types.h>

#include "daemon/disks/holders.h"

namespace volimod {

// A file system's UUID, as the kernel gives it to file handles.
using FileSystemId = std::array<unsigned char, 16>;

// The UUID of the file system of the open file `fd`; none where the kernel
// tells none.
std::optional<FileSystemId> file_system_id(int fd);

// The disk as the look recognises its files: by device for files reached
// through its own mounts (a bind mount names the same device), and by its
// file system's UUID for files reached through an overlay whose layers lie
// on it (an overlay names a device of its own, and its file handles carry
// the UUID of the file system under it).
struct DiskFiles {
    DiskDevice device;
    std::optional<FileSystemId> id;
};

enum class Writing {
    none,    // no file of the disk is open for writing or mapped for it
    open,    // some file is open for writing, none mapped shared for it
    mapped,  // some process maps a file shared and may write through it
};

// The look on the calling thread; none when it cannot tell ("/proc", a task
// folder or a memory map that cannot be read for another reason than the
// process being gone).
std::optional<Writing> look_for_writers(const DiskFiles& disk);

// The look on a thread of its own on behalf of `user` (see guarded_look);
// none as well when it was not made or came late.
std::optional<Writing> writers_of(const DiskFiles& disk, uid_t user);

// The UUID of the real file system in an overlay's file handle of kernel
// type `type`; none when the handle is not an overlay's.
std::optional<FileSystemId> overlay_handle_file_system(int type, std::span<const unsigned char> handle);

}  // namespace volimod
