/*
 * Reads an archive once through a tar reader, checking its shape and summing what restoring it
 * would cost the disk. Scanner first requires the special first entry and keeps its data as the
 * first record. It then takes each later entry up to the end marker, refusing duplicate paths and
 * bad hard links; skipped entries are checked but not counted. Page counts become bytes only at
 * the end.
 */
#include "files/archive_scan.h"

#include <unordered_map>

#include "files/archive_entry.h"
#include "files/tar_reader.h"

namespace files {

namespace {

constexpr uint64_t kEntryCost = 1024;
constexpr uint64_t kAttributeOverhead = 40;
constexpr size_t kLinkTargetInInode = 127;

// Sums stop at UINT64_MAX instead of wrapping, so a huge archive reads as too large rather than
// small.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

uint64_t entry_cost(const ArchiveEntry& entry) {
    uint64_t cost = kEntryCost;
    for (const auto& a : entry.attributes) cost += a.name.size() + a.value.size() + kAttributeOverhead;
    return cost;
}

class Scanner {
public:
    explicit Scanner(Source& source) : tar_(source), page_(page_size()) {}
    base::Result<ArchiveScan> run();

private:
    base::Result<void> take_first();
    base::Result<void> take(const ArchiveEntry& entry);

    TarReader tar_;
    uint64_t page_;
    uint64_t pages_ = 0;
    ArchiveScan scan_;
    // Every path so far, and whether it is a folder (hard links may not name one).
    std::unordered_map<std::string, bool> paths_;
};

base::Result<void> Scanner::take_first() {
    auto tar_entry = TRY(tar_.next());
    if (!tar_entry) return std::unexpected(not_whole());
    auto entry = TRY(check_entry(*tar_entry));
    // The first entry must be a plain file with the fixed name and at most kFirstRecordLimit bytes
    // of data.
    bool as_required = !entry.end && !entry.skip && entry.kind == EntryKind::file &&
                       entry.path == Components{std::string(kFirstEntryName)} && entry.data_size <= kFirstRecordLimit;
    if (!as_required) return std::unexpected(damaged());
    while (true) {
        // Reads pieces until an empty one marks the end of the entry's data.
        auto piece = TRY(tar_.data(kFirstRecordLimit));
        if (piece.empty()) break;
        scan_.first_record.append(piece);
    }
    scan_.inodes = 1;
    scan_.inode_space = entry_cost(entry);
    return {};
}

base::Result<void> Scanner::take(const ArchiveEntry& entry) {
    std::string path = join(entry.path);
    if (!paths_.try_emplace(path, entry.kind == EntryKind::directory).second) return std::unexpected(damaged());
    if (entry.kind == EntryKind::hard_link) {
        if (!entry.link_path) return std::unexpected(damaged());
        auto target = paths_.find(join(*entry.link_path));
        // A link must name an earlier path that is not a folder and not the link itself. It costs
        // inode space but no inode or pages.
        if (target == paths_.end() || target->second || target->first == path) return std::unexpected(damaged());
        scan_.inode_space = saturating_add(scan_.inode_space, entry_cost(entry));
        return {};
    }
    scan_.inodes += 1;
    scan_.inode_space = saturating_add(scan_.inode_space, entry_cost(entry));
    if (entry.kind == EntryKind::file) pages_ = saturating_add(pages_, pages_touched(entry.parts, page_));
    if (entry.kind == EntryKind::symlink && entry.symlink_target.size() > kLinkTargetInInode) pages_ += 1;
    return {};
}

base::Result<ArchiveScan> Scanner::run() {
    TRY(take_first());
    bool ended = false;
    while (auto tar_entry = TRY(tar_.next())) {
        auto entry = TRY(check_entry(*tar_entry));
        // Any entry after the end marker, even a skipped one, is damage.
        if (ended) return std::unexpected(damaged());
        if (entry.end) {
            ended = true;
            continue;
        }
        if (!entry.skip) TRY(take(entry));
    }
    if (!ended) return std::unexpected(not_whole());
    TRY(tar_.drain());
    // For example, 3 pages of 4096 bytes give 12288.
    scan_.data_bytes = saturating_mul(pages_, page_);
    return scan_;
}

}  // namespace

base::Result<ArchiveScan> scan_disk_archive(Source& archive) {
    Scanner scanner(archive);
    return scanner.run();
}

}  // namespace files
