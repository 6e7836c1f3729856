// One archive entry as the reader sees it after the checks that the scan
// and the restore share: a path of plain components, values in range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "files/archive_records.h"
#include "files/tar_reader.h"

namespace files {

enum class EntryKind { file, hard_link, symlink, directory, other };

// A path split into components that are safe to make below the target:
// none empty, ".", ".." or holding "/" or NUL.
using Components = std::vector<std::string>;

enum class PathVerdict { normal, skip, damaged };

struct CheckedPath {
    PathVerdict verdict = PathVerdict::skip;
    Components components;
};

// Paths beginning with "/" or ".", or holding "..", are not ours to make
// (skip); too deep, too long a component or a NUL is damage.
CheckedPath check_path(std::string_view path);

std::string join(const Components& components);

struct ArchiveEntry {
    EntryKind kind = EntryKind::other;
    bool end = false;   // the end marker
    bool skip = false;  // a path not to be made; passed over without a word
    Components path;
    std::string symlink_target;
    // A hard link's target, when it is made only of normal components.
    std::optional<Components> link_path;
    uint32_t mode = 0;
    uint64_t uid = 0;
    uint64_t gid = 0;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    uint64_t data_size = 0;  // the header's size field: bytes that follow
    uint64_t full_size = 0;  // a regular file's length, holes included
    std::vector<Part> parts;
    std::vector<Attribute> attributes;
};

// Fails with "the saved files are damaged" where a check says so.
base::Result<ArchiveEntry> check_entry(const TarEntry& entry);

// The pages that data parts touch, the way the writer charges them.
uint64_t pages_touched(const std::vector<Part>& parts, uint64_t page_size);
uint64_t page_size();

}  // namespace files
