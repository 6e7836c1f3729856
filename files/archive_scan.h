// Checks a whole archive without making anything, and sums what it needs.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "files/stream.h"

namespace files {

// What an archive needs of the disk it goes into, and its first record.
struct ArchiveScan {
    std::string first_record;  // the JSON of the first entry
    uint64_t data_bytes = 0;   // memory the files' data takes, in whole pages
    uint64_t inodes = 0;       // entries to make, the root included
    uint64_t inode_space = 0;  // what the entries and their attributes cost the disk
};

// Reads the whole stream; fails with "the saved files are damaged", "the
// saved files are not whole" or the tar reader's own text.
base::Result<ArchiveScan> scan_disk_archive(Source& archive);

}  // namespace files
