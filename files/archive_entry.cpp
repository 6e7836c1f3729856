/*
 * Turns one raw tar entry into an ArchiveEntry. check_entry first reads the entry's own records,
 * then copies the header fields, then checks the path with check_path and, by kind, the symlink
 * target, the hard-link target or the file's parts. An end marker returns before any path is
 * looked at. A skipped path or an unknown kind returns before its targets or parts are checked.
 * pages_touched and page_size count the memory pages that data parts cover.
 */
#include "files/archive_entry.h"

#include <sys/auxv.h>

namespace files {

namespace {

constexpr size_t kMaxComponents = 257;  // the writer's depth allowance, and the folder at its end
constexpr size_t kMaxComponentLength = 255;
constexpr size_t kMaxLinkTarget = 4095;
constexpr uint64_t kMaxFileSize = uint64_t{1} << 63;

// '\0' counts as a regular file, as '0' does. Every other flag becomes other, which check_entry
// marks skip.
EntryKind kind_of(char typeflag) {
    switch (typeflag) {
    case '0':
    case '\0': return EntryKind::file;
    case '1': return EntryKind::hard_link;
    case '2': return EntryKind::symlink;
    case '5': return EntryKind::directory;
    default: return EntryKind::other;
    }
}

// Both records give the file's true shape; without them it is one part.
base::Result<void> take_parts(ArchiveEntry& out, const EntryRecords& records) {
    // Without both records, the bytes after the header are the whole file: 10 bytes give full_size
    // 10 and one part {0,10}, and an empty file gets no part.
    if (!records.size || !records.parts) {
        out.full_size = out.data_size;
        if (out.data_size > 0) out.parts.push_back({0, out.data_size});
        return {};
    }
    // A size of 2^63 or more is damage; below that, full_size fits the off_t that ftruncate is
    // given.
    if (*records.size >= kMaxFileSize) return std::unexpected(damaged());
    uint64_t total = 0;
    for (const auto& part : *records.parts) {
        // The overflow test comes before the add, so the running total cannot wrap.
        if (part.length > UINT64_MAX - total) return std::unexpected(damaged());
        total += part.length;
        // Every part, not only the last, must lie inside the file.
        if (part.offset > *records.size || part.length > *records.size - part.offset)
            return std::unexpected(damaged());
    }
    // The parts must account for exactly the stored bytes: parts 0+4 and 100+6 need a data_size of
    // 10.
    if (total != out.data_size) return std::unexpected(damaged());
    out.full_size = *records.size;
    out.parts = *records.parts;
    return {};
}

}  // namespace

// Splits on '/' and drops empty and "." components after the first, so "a//./b/" gives {a, b}. A
// leading "." or any ".." makes the whole path skip, with no components.
CheckedPath check_path(std::string_view path) {
    CheckedPath out;
    if (path.empty() || path.front() == '/') return out;
    size_t start = 0;
    for (bool first = true;; first = false) {
        size_t slash = path.find('/', start);
        std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (component == "..") return CheckedPath{};
        if (first && component == ".") return CheckedPath{};
        if (!component.empty() && component != ".") out.components.emplace_back(component);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (out.components.empty()) return CheckedPath{};
    out.verdict = PathVerdict::normal;
    // Depth, length and NUL are checked only on paths not already skipped, so a ".." path holding
    // a NUL is a skip, not damage.
    bool too_long = out.components.size() > kMaxComponents;
    for (const auto& c : out.components) too_long = too_long || c.size() > kMaxComponentLength;
    if (too_long || path.find('\0') != std::string_view::npos) out.verdict = PathVerdict::damaged;
    return out;
}

// {a, b} gives "a/b", the form that messages name an entry by.
std::string join(const Components& components) {
    std::string out;
    for (const auto& c : components) {
        if (!out.empty()) out.push_back('/');
        out += c;
    }
    return out;
}

base::Result<ArchiveEntry> check_entry(const TarEntry& entry) {
    // Malformed records fail the entry before any header field is used.
    auto records = TRY(read_entry_records(entry.records));
    ArchiveEntry out;
    out.kind = kind_of(entry.typeflag);
    out.end = records.end;
    out.mode = static_cast<uint32_t>(entry.mode & 07777);
    out.uid = entry.uid;
    out.gid = entry.gid;
    out.seconds = records.mtime ? *records.mtime : entry.mtime;
    // The nanoseconds come from the header's atime field, and only when it is below one billion;
    // otherwise they are 0.
    out.nanoseconds = entry.atime && *entry.atime < 1000000000 ? static_cast<uint32_t>(*entry.atime) : 0;
    out.data_size = entry.size;
    out.attributes = std::move(records.attributes);
    // The end marker has no path to check.
    if (out.end) return out;

    auto path = check_path(entry.path);
    if (path.verdict == PathVerdict::damaged) return std::unexpected(damaged());
    out.skip = path.verdict == PathVerdict::skip || out.kind == EntryKind::other;
    out.path = std::move(path.components);
    if (out.skip) return out;

    if (out.kind == EntryKind::symlink) {
        const auto& target = entry.link_target;
        if (target.empty() || target.size() > kMaxLinkTarget || target.find('\0') != std::string::npos)
            return std::unexpected(damaged());
        out.symlink_target = target;
    }
    if (out.kind == EntryKind::hard_link) {
        auto target = check_path(entry.link_target);
        // A target that is not normal leaves link_path empty, and the restore then makes no link.
        if (target.verdict == PathVerdict::normal) out.link_path = std::move(target.components);
    }
    if (out.kind == EntryKind::file) TRY(take_parts(out, records));
    return out;
}

// Per part, counts the pages from the one holding its first byte to the one holding its last. With
// page 4096, part 4000+200 covers bytes 4000..4199 and touches 2 pages. Parts that share a page
// each count it.
uint64_t pages_touched(const std::vector<Part>& parts, uint64_t page) {
    uint64_t sum = 0;
    for (const auto& p : parts) {
        if (p.length == 0) continue;
        uint64_t last = p.offset + p.length - 1;  // parts lie inside the file, so no overflow
        sum += last / page - p.offset / page + 1;
    }
    return sum;
}

uint64_t page_size() {
    // getauxval gives 0 when AT_PAGESZ is absent, and 4096 is taken then.
    uint64_t size = ::getauxval(AT_PAGESZ);
    return size ? size : 4096;
}

}  // namespace files
