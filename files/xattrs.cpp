/*
 * Reads extended attributes by asking for the size, then reading into a buffer of that size, and
 * retrying when ERANGE shows the list or value grew between the two calls. The list of names comes
 * back NUL-separated and is split into strings. read_archived_attributes keeps the names
 * is_archived_attribute accepts and drops any that vanish before their value is read.
 */
#include "files/xattrs.h"

#include <cerrno>
#include <sys/xattr.h>

namespace files {

base::Result<std::vector<std::string>> list_attributes(int fd) {
    std::string names;
    for (;;) {
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        // A file system without attribute support yields an empty list rather than an error.
        if (size < 0 && errno == EOPNOTSUPP) return std::vector<std::string>{};
        if (size < 0) return base::fail_errno();
        names.resize(static_cast<size_t>(size));
        ssize_t got = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (got < 0 && errno == ERANGE) continue;  // the list grew meanwhile
        if (got < 0) return base::fail_errno();
        names.resize(static_cast<size_t>(got));
        break;
    }
    std::vector<std::string> out;
    // For "a\0bb\0" this gives "a" and "bb"; empty pieces are skipped, and a last piece without a
    // NUL is still taken.
    for (size_t start = 0; start < names.size();) {
        size_t end = names.find('\0', start);
        if (end == std::string::npos) end = names.size();
        if (end > start) out.emplace_back(names.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

base::Result<std::optional<std::string>> read_attribute(int fd, const std::string& name) {
    for (;;) {
        ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0 && errno == ENODATA) return std::nullopt;
        if (size < 0) return base::fail_errno();
        std::string value(static_cast<size_t>(size), '\0');
        ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;  // the value grew meanwhile
        // The attribute can be removed between the size query and the read.
        if (got < 0 && errno == ENODATA) return std::nullopt;
        if (got < 0) return base::fail_errno();
        value.resize(static_cast<size_t>(got));
        return value;
    }
}

// One call only, with no buffer, so there is no ERANGE to retry on.
base::Result<std::optional<size_t>> attribute_size(int fd, const std::string& name) {
    ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0 && errno == ENODATA) return std::nullopt;
    if (size < 0) return base::fail_errno();
    return static_cast<size_t>(size);
}

base::Result<std::vector<Attribute>> read_archived_attributes(int fd) {
    std::vector<Attribute> out;
    for (auto& name : TRY(list_attributes(fd))) {
        if (!is_archived_attribute(name)) continue;
        auto value = TRY(read_attribute(fd, name));
        if (value) out.push_back({std::move(name), std::move(*value)});
    }
    return out;
}

}  // namespace files
