// The saved copies of disks that keep their files, in the saved folder:
// "{key}.tar" is the last copy, "{key}.{n}.tar" an earlier one (a larger n
// is later), "{key}.tar.new" one being written. This file names, lists,
// numbers, rotates and deletes them; writing and reading the archives inside
// is the archive code's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/records.h"

namespace volimod {

inline constexpr const char* kSavedFolderPath = "/var/lib/volimo/saved";

// A key copies can be named by: 1 to 64 hexadecimal digits.
bool valid_copy_key(std::string_view key);

struct CopyFile {
    std::string name;
    std::optional<uint64_t> number;  // none for the last copy
};

// The key's copies, the last copy first, then the earlier ones by number,
// largest first. A missing folder or an invalid key is an empty list.
base::Result<std::vector<CopyFile>> list_copies(const std::string& folder, std::string_view key);

// The record in each copy's first entry.
struct About {
    uint64_t id = 0;         // nanoseconds since 1970 when the save began
    uint64_t saved_at = 0;   // seconds since 1970 when the save began
    uint64_t disk_size = 0;  // the disk's size then

    bool operator==(const About&) const = default;
};

std::string about_text(const About& about);
std::optional<About> parse_about(std::string_view text);
// The record of the archive in `fd`, read from its first entry.
std::optional<About> read_about(int fd);

// A listed copy as users see it, with its file's name.
struct CopyInfo {
    protocol::SavedCopy copy;
    std::string name;
    bool readable = false;  // its record could be read
};

// The copies numbered from 1 in listing order, leaving out those whose file
// is gone by the time it is opened.
std::vector<CopyInfo> copy_information(const std::string& folder, const std::vector<CopyFile>& copies);

// Puts "{key}.tar.new" in place as the last copy: the last copy so far gets
// a number (its "savedAt", or one past the largest earlier number when that
// would not keep the order) without replacing anything, the new one takes its
// name, and the earlier copies beyond `copies` are deleted. The messages are
// the save's own.
base::Result<void> rotate_copies(const std::string& folder, std::string_view key, uint32_t copies);

// Deletes every copy of the key, the last one and one being written too.
void forget_copies(const std::string& folder, std::string_view key);

}  // namespace volimod
