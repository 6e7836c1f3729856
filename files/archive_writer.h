// Writes the files of one disk as an archive that the reader can make into
// the same tree again, checking as it goes that the copy would still fit a
// disk of the same size.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "files/stream.h"

namespace files {

inline constexpr std::string_view kGrewMessage = "its files grew to more than the disk holds as they were saved";
inline constexpr std::string_view kTooLargeMessage = "the files would take more than twice the disk's size";
// After the path of a file the reader would refuse for its records.
inline constexpr std::string_view kTooManyRecordsMessage =
    "it has more holes and extended attributes than an archive holds for one file";
inline constexpr std::string_view kNameTooLongMessage = "its name is longer than an archive holds";

// root: a handle of the disk's root folder (a path-only handle will do).
// disk_size and inode_limit come from statfs of the disk; first_record is
// the caller's JSON for the archive's first entry; saved_at the time of the
// first and last entries. Flushing and closing the sink are the caller's.
base::Result<void> write_disk_archive(int root, Sink& sink, uint64_t disk_size, uint64_t inode_limit,
                                      std::string_view first_record, uint64_t saved_at);

}  // namespace files
