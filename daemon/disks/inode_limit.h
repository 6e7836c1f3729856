// How many files, folders and links a disk may hold, and so how much memory
// its extended attributes may take.
#pragma once

#include <cstdint>

namespace daemon {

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
inline constexpr uint64_t bytes_per_inode = 2048;
inline constexpr uint64_t min_inode_limit = 1024;

// The "nr_inodes" a disk of `size` bytes is made with.
uint64_t inode_limit_for(uint64_t size);

// The limit for a disk resized to `size` whose files take `in_use` inodes
// now: never below what its files take, so shrinking a disk of many small
// files loses none of them (the kernel refuses a limit below the inodes in
// use); its attribute space then stays what is left of the old limit.
uint64_t inode_limit_for(uint64_t size, uint64_t in_use);

}  // namespace daemon
