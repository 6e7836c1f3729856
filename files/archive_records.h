// The archive's own pax records ("VOLIMO." keys): how the writer spells them
// and how a reader checks and reads them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/fault.h"
#include "files/tar_format.h"

namespace files {

inline constexpr std::string_view kFirstEntryName = ".volimo-copy";
inline constexpr size_t kFirstRecordLimit = 4096;

inline constexpr std::string_view kAttributeKey = "VOLIMO.attribute";
inline constexpr std::string_view kSizeKey = "VOLIMO.size";
inline constexpr std::string_view kPartsKey = "VOLIMO.parts";
inline constexpr std::string_view kMtimeKey = "VOLIMO.mtime";
inline constexpr std::string_view kEndKey = "VOLIMO.end";

inline constexpr std::string_view kAclAccess = "system.posix_acl_access";
inline constexpr std::string_view kAclDefault = "system.posix_acl_default";

struct Attribute {
    std::string name;
    std::string value;
};

// One stretch of a file that holds data; the rest of the file is hole.
struct Part {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The attribute kinds an archive carries: "user." ones and the two ACLs.
bool is_archived_attribute(std::string_view name);

std::string attribute_value(const Attribute& attribute);
std::string parts_value(const std::vector<Part>& parts);

// What one entry's records say, checked.
struct EntryRecords {
    bool end = false;
    std::optional<uint64_t> size;
    std::optional<std::vector<Part>> parts;
    std::optional<int64_t> mtime;
    std::vector<Attribute> attributes;
};

// Fails with "the saved files are damaged" when a value of a known key is
// not valid UTF-8 or not well-formed; other keys are ignored.
base::Result<EntryRecords> read_entry_records(const tar::Records& records);

bool is_valid_utf8(std::string_view text);

}  // namespace files
