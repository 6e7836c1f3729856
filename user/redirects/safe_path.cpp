/*
 * Decides whether an absolute path leads only through places that nobody but root and the user
 * could create, replace or rename. It resolves the path from "/" one component at a time with
 * lstat, pushing the components of each symbolic link's target to the front of a queue. `Folder`
 * carries the folder reached so far: whether others may write in it and whether it is sticky,
 * which decides whether the next entry is acceptable. Paths through the FUSE mount points that
 * fuse_mount_points reads from mountinfo are refused outright.
 */
#include "user/redirects/safe_path.h"

#include <cerrno>
#include <deque>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/sys.h"
#include "base/path_components.h"

namespace user {

namespace {

// At most this many links are expanded per path; one more makes the path unsafe, which ends link
// loops.
constexpr int kMaxLinks = 40;

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Decodes mountinfo's three-digit octal escapes. For example "/mnt/my\040disk" becomes "/mnt/my
// disk", since 0*64 + 4*8 + 0 is 32, a space. A backslash without three octal digits after it is
// kept as it is.
std::string unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')) & 0xFF));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool is_fuse_type(std::string_view type) { return type == "fuse" || type == "fuseblk" || type.starts_with("fuse."); }

// "/a/b" gives "/a", while "/a" and "/" both give "/", so ".." at the root stays at the root.
std::string parent_of(const std::string& path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos || cut == 0) return "/";
    return path.substr(0, cut);
}

// Avoids a doubled slash when the folder is the root.
std::string child_of(const std::string& folder, std::string_view name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

bool trusted_owner(uid_t owner, const SafePathContext& context) { return owner == 0 || owner == context.user; }

// Asks only for the attribute's size. Success, or ERANGE, means an access ACL is present; errno is
// read only when the call failed. Any other error counts as no ACL.
bool has_access_acl(const std::string& path) {
    // A file system without ACLs (ENOTSUP) has none to give.
    return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno == ERANGE;
}

// Whether someone other than root and the user may make or rename entries in
// the folder.
bool open_to_others(const std::string& path, const struct stat& st, const SafePathContext& context) {
    if (st.st_mode & S_IWOTH) return true;
    if (!(st.st_mode & S_IWGRP)) return false;
    return st.st_gid != context.group || has_access_acl(path);
}

// A folder reached on the way, as it bears on what lies below it.
struct Folder {
    std::string path;
    bool open = false;    // others may write in it
    bool sticky = false;  // ... but only remove what is theirs
};

bool enter(const std::string& path, const struct stat& st, const SafePathContext& context, Folder& out) {
    // A folder on the way must be a real directory, not a link, owned by root or the user.
    if (!S_ISDIR(st.st_mode) || !trusted_owner(st.st_uid, context)) return false;
    out = {path, open_to_others(path, st, context), (st.st_mode & S_ISVTX) != 0};
    return true;
}

bool enter_path(const std::string& path, const SafePathContext& context, Folder& out) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return enter(path, st, context, out);
}

}  // namespace

// In each mountinfo line the optional fields end with a lone "-" at index 6 or later, and the file
// system type follows it. Field 4 is the mount point. Lines too short or without the separator are
// skipped.
std::set<std::string> fuse_mount_points(std::string_view mountinfo) {
    std::set<std::string> points;
    for (std::string_view line : base::split(mountinfo, '\n')) {
        auto fields = base::split(line, ' ');
        size_t hyphen = 6;
        while (hyphen < fields.size() && fields[hyphen] != "-") ++hyphen;
        if (fields.size() < 5 || hyphen + 1 >= fields.size()) continue;
        if (is_fuse_type(fields[hyphen + 1])) points.insert(unescape(fields[4]));
    }
    return points;
}

SafePathContext current_safe_path_context() {
    SafePathContext context{::geteuid(), ::getegid(), {}};
    // If mountinfo cannot be read, the set stays empty and no path is refused for being on FUSE.
    if (auto text = base::sys::read_file("/proc/self/mountinfo")) context.fuse_mounts = fuse_mount_points(*text);
    return context;
}

bool is_safe_path(std::string_view path, const SafePathContext& context) {
    if (!path.starts_with('/')) return false;
    Folder here;
    if (!enter_path("/", context, here)) return false;
    std::deque<std::string> pending;
    // A deque, so the parts of a link's target can be put in front of the parts still waiting.
    for (auto part : base::path_components(path)) pending.emplace_back(part);
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // ".." goes to the parent of the folder actually reached after any links, and that
            // parent must pass the same checks.
            if (!enter_path(parent_of(here.path), context, here)) return false;
            continue;
        }
        std::string next = child_of(here.path, part);
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) {
            // Whoever may write in the folder above could make what is missing.
            return errno == ENOENT && !here.open;
        }
        // Ownership shown under a FUSE mount comes from the process serving it, so it is not
        // relied on.
        if (context.fuse_mounts.contains(next)) return false;
        // In a folder others may write in, an entry passes only if the folder is sticky and the
        // entry is owned by root or the user. For example, a folder of the user's in a 1777 /tmp
        // passes, but another user's does not.
        if (here.open && !(here.sticky && trusted_owner(st.st_uid, context))) return false;
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return false;
            char buffer[4096];
            ssize_t size = ::readlink(next.c_str(), buffer, sizeof buffer);
            // A target that fills the buffer may have been cut short, so it is refused.
            if (size < 0 || size == static_cast<ssize_t>(sizeof buffer)) return false;
            std::string_view target(buffer, static_cast<size_t>(size));
            auto parts = base::path_components(target);
            // The target's parts are pushed in reverse so they come out in order, ahead of the
            // rest. An absolute target restarts at "/"; a relative one goes on from the folder
            // holding the link.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
            if (target.starts_with('/') && !enter_path("/", context, here)) return false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!enter(next, st, context, here)) return false;
        } else if (!pending.empty()) {
            // A file is acceptable only as the last component.
            return false;  // nothing can lie below a file
        }
    }
    return true;
}

}  // namespace user
