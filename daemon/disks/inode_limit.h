// How many files, folders and links a disk may hold, and so how much memory
// its extended attributes may take.
#pragma once

#include <cstdint>

namespace volimod {

// Every file a disk holds takes about 1 KiB of kernel memory that its size
// does not count, and tmpfs lets extended attributes take memory by the
// number of inodes alone: 1 KiB of attribute space for each inode it may
// make, shared with the inodes themselves. Left unset, that number is half
// the machine's pages, whatever the disk's size, so a 1 MiB disk could take
// gigabytes in attributes.
//
// One inode for each 2 KiB of size bounds what a disk holds outside its size
// to about half of it. That is still room for every tree people keep on such
// disks: a file with any data takes a 4 KiB page at least, and the densest
// trees measured (/etc: 2.0 KiB of pages per inode, man pages 3.9 KiB,
// headers 15 KiB, a node_modules 7 KiB) fit. Small disks get 1024 inodes at
// least, so a 1 MiB disk still holds a full folder of small files.
inline constexpr uint64_t kBytesPerInode = 2048;
inline constexpr uint64_t kMinInodeLimit = 1024;

// The "nr_inodes" a disk of `size` bytes is made with.
uint64_t inode_limit_for(uint64_t size);

// Whether a disk of `size` bytes may hold the `in_use` inodes a disk's
// files (and their attributes) take now. A disk is resized to the limit of
// its new size and no other: were it kept at what its files take, a disk
// shrunk while full of empty files would keep the inodes, and so the room
// for attributes, of its old size once they are deleted. So a shrink that
// would not hold the files is refused, and none of them is lost.
bool holds_files(uint64_t size, uint64_t in_use);

}  // namespace volimod
