// Extended attributes of open files, read whole even while they change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "files/archive_records.h"

namespace files {

// The names on `fd`, in the file system's order; none where the file
// system has no attributes at all.
base::Result<std::vector<std::string>> list_attributes(int fd);
// The value, or nothing when the attribute went away meanwhile.
base::Result<std::optional<std::string>> read_attribute(int fd, const std::string& name);
// The value's size without reading it; nothing when it went away.
base::Result<std::optional<size_t>> attribute_size(int fd, const std::string& name);
// Every attribute of the kinds an archive carries, in the listing's order.
base::Result<std::vector<Attribute>> read_archived_attributes(int fd);

}  // namespace files
