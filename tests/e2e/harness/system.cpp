// Looking at the system the daemon changed: the mount table and files.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "base/listing.h"
#include "base/sys.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {

namespace {

// The kernel writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(const std::string& text) {
    auto octal = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash counts as an escape only when three octal digits follow it, so a lone or
        // trailing backslash is copied as it is; "\040" becomes 0*64 + 4*8 + 0 = 32, a space.
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            // Skips the first two digits; the loop's ++i skips the third.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The fields are read in mountinfo order: id, parent, device, root, mount point and options, then
// optional fields up to a "-", then filesystem type, source and super options. A line lacking any
// of these is dropped.
std::optional<MountLine> parse(const std::string& line) {
    std::istringstream in(line);
    MountLine m;
    std::string root, point;
    if (!(in >> m.id >> m.parent >> m.device >> root >> point >> m.options)) return std::nullopt;
    std::string word;
    while (in >> word && word != "-") {}
    // If the words run out before a "-", word is not "-" and the line is rejected.
    if (word != "-") return std::nullopt;
    std::string source;
    if (!(in >> m.fs_type >> source >> m.super_options)) return std::nullopt;
    m.root = unescape(root);
    m.mount_point = unescape(point);
    m.source = unescape(source);
    m.line = line;
    return m;
}

}  // namespace

std::vector<MountLine> mounts() {
    std::vector<MountLine> lines;
    // An unreadable mountinfo gives an empty list, not an error.
    std::istringstream in(read_file("/proc/self/mountinfo").value_or(""));
    std::string line;
    while (std::getline(in, line))
        if (auto m = parse(line)) lines.push_back(std::move(*m));
    return lines;
}

// Compares the unescaped mount point exactly; stacked mounts give several lines, in mountinfo
// order.
std::vector<MountLine> mounts_at(const std::string& path) {
    std::vector<MountLine> found;
    for (MountLine& m : mounts())
        if (m.mount_point == path) found.push_back(std::move(m));
    return found;
}

std::optional<std::string> read_file(const std::string& path) {
    auto content = base::sys::read_file(path.c_str());
    if (!content) return std::nullopt;
    return std::move(*content);
}

// A folder that cannot be opened gives an empty list; the names come back sorted.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    auto opened = base::sys::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (!opened) return names;
    (void)base::for_each_entry(opened->get(), [&](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return true;
    });
    std::sort(names.begin(), names.end());
    return names;
}

bool write_file(const std::string& path, std::string_view content, mode_t mode) {
    // Creates or truncates the file; mode applies only when the file is created, and the umask
    // still trims it.
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    return fd && base::sys::write_all(fd.get(), content).has_value();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is checked before the deadline, so a condition that already holds returns
        // true even with a zero limit; the polling interval is 20 ms.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace e2e
