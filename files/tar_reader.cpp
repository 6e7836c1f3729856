/*
 * TarReader pulls the archive through one 256 KiB buffer, lent by the source when it offers one;
 * take hands out views into it and refills only once it is empty. next first skips whatever the
 * caller left of the previous entry's data and padding. It then gathers GNU long names and pax
 * records from meta headers until it reaches a regular header, whose fields they override. The
 * caller then reads the entry's bytes through data or copy_data, the latter letting the source
 * send straight to a file when nothing is buffered.
 */
#include "files/tar_reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/retry.h"

namespace files {

namespace {

constexpr size_t kBuffer = 256 * 1024;
// Names and records are held whole; the bounds shared with the writer keep
// a hostile archive from asking for unbounded memory.
using tar::kLongNameLimit;
using tar::kRecordsLimit;

std::string without_trailing_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// The last record with the key wins, so a later pax header overrides an earlier one.
const std::string* record(const tar::Records& records, std::string_view key) {
    const std::string* found = nullptr;
    for (const auto& [k, v] : records)
        if (k == key) found = &v;
    return found;
}

}  // namespace

TarReader::TarReader(Source& source) : source_(source), buffer_(source.lend_buffer(kBuffer)) {
    if (!buffer_) {
        own_buffer_ = std::make_unique_for_overwrite<char[]>(kBuffer);
        buffer_ = own_buffer_.get();
    }
}

// A view stays valid only until the next take may refill the buffer; an empty view means the
// stream ended.
base::Result<std::string_view> TarReader::take(size_t max) {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // Once a read has returned 0, the source is not read again.
        if (stream_ended_) return std::string_view();
        size_t n = TRY(source_.read(buffer_, kBuffer));
        if (n == 0) {
            stream_ended_ = true;
            return std::string_view();
        }
        end_ = n;
    }
    size_t n = std::min(max, end_ - begin_);
    std::string_view piece(buffer_ + begin_, n);
    begin_ += n;
    return piece;
}

// Returns false when the stream ends first; bytes already copied stay in out.
base::Result<bool> TarReader::read_exact(char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        auto piece = TRY(take(size - done));
        if (piece.empty()) return false;
        std::memcpy(out + done, piece.data(), piece.size());
        done += piece.size();
    }
    return true;
}

base::Result<void> TarReader::skip(uint64_t size) {
    while (size > 0) {
        auto piece = TRY(take(static_cast<size_t>(std::min<uint64_t>(size, kBuffer))));
        if (piece.empty()) return std::unexpected(cut_short());
        size -= piece.size();
    }
    return {};
}

base::Result<std::string> TarReader::read_small(uint64_t size, uint64_t limit) {
    // The bound is checked before the string is allocated, so a huge size field costs no memory.
    if (size > limit) return base::fail(Fault::damaged, "a tar extended header is too large");
    std::string text(static_cast<size_t>(size), '\0');
    if (!TRY(read_exact(text.data(), text.size()))) return std::unexpected(cut_short());
    // This skips to the next block boundary: 600 bytes leave 88 in the last block, so 424 are
    // skipped, and a multiple of 512 skips none.
    TRY(skip((tar::kBlock - size % tar::kBlock) % tar::kBlock));
    return text;
}

// This lets the caller stop reading an entry midway; next relies on it to land on a header
// boundary.
base::Result<void> TarReader::finish_current() {
    TRY(skip(data_left_));
    data_left_ = 0;
    TRY(skip(padding_left_));
    padding_left_ = 0;
    return {};
}

base::Result<std::string_view> TarReader::data(size_t max) {
    if (data_left_ == 0) return std::string_view();
    auto piece = TRY(take(static_cast<size_t>(std::min<uint64_t>(max, data_left_))));
    if (piece.empty()) return std::unexpected(cut_short());
    data_left_ -= piece.size();
    return piece;
}

namespace {

base::Result<void> write_all_at(int fd, std::string_view data, uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = base::retry_interrupted(
            [&] { return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)); });
        if (n < 0) return base::fail_errno();
        data.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

// Below this the buffer is as quick as the kernel, and keeps reads large.
constexpr uint64_t kSendFrom = 128 * 1024;

}  // namespace

base::Result<void> TarReader::copy_data(int fd, uint64_t offset, uint64_t length) {
    // A range past what the entry still holds is refused up front as a cut-short archive.
    if (length > data_left_) return std::unexpected(cut_short());
    while (length > 0) {
        bool buffered = begin_ < end_;
        // Bytes already in the buffer have left the source, so sending is tried only when the
        // buffer is empty, or those bytes would be skipped; short copies stay buffered.
        if (!buffered && length >= kSendFrom && source_.can_send() && !stream_ended_) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(length, 1 << 30));
            size_t n = TRY(source_.send(fd, offset, want));
            if (n == 0) {
                stream_ended_ = true;
                return std::unexpected(cut_short());
            }
            // send consumed those bytes from the source, so the entry's remainder shrinks with
            // them.
            data_left_ -= n;
            offset += n;
            length -= n;
            continue;
        }
        auto piece = TRY(data(static_cast<size_t>(std::min<uint64_t>(length, kBuffer))));
        if (piece.empty()) return std::unexpected(cut_short());
        TRY(write_all_at(fd, piece, offset));
        offset += piece.size();
        length -= piece.size();
    }
    return {};
}

base::Result<void> TarReader::drain() {
    // Drops the buffered bytes and reads the source to its end without looking at what it reads.
    begin_ = end_ = 0;
    while (!stream_ended_) {
        size_t n = TRY(source_.read(buffer_, kBuffer));
        if (n == 0) stream_ended_ = true;
    }
    return {};
}

base::Result<std::optional<TarEntry>> TarReader::next() {
    if (archive_ended_) return std::nullopt;
    TRY(finish_current());
    std::optional<std::string> long_name, long_link;
    tar::Records records;
    uint64_t records_size = 0;
    for (;;) {
        tar::Block block;
        // take may give fewer than 512 bytes when the buffer ends mid-block; read_exact completes
        // the block from the next refill.
        auto piece = TRY(take(tar::kBlock));
        bool pending = long_name || long_link || !records.empty();
        if (piece.empty()) {
            archive_ended_ = true;
            if (pending) return std::unexpected(cut_short());
            return std::nullopt;
        }
        std::memcpy(block.data(), piece.data(), piece.size());
        if (piece.size() < tar::kBlock && !TRY(read_exact(block.data() + piece.size(), tar::kBlock - piece.size())))
            return std::unexpected(cut_short());
        // One zero block ends the archive; a pending long name or pax record without its entry
        // makes the archive cut short.
        if (tar::is_zero(block)) {
            archive_ended_ = true;
            if (pending) return std::unexpected(cut_short());
            return std::nullopt;
        }
        if (!tar::checksum_matches(block)) return base::fail(Fault::damaged, "a tar header's checksum does not match");
        char type = block[tar::kTypeflag.offset];
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            auto size = tar::parse_unsigned(tar::field(block, tar::kSize));
            if (!size) return base::fail(Fault::damaged, "a tar header has an unreadable size");
            // Global pax headers are skipped with their padding, and their records are not
            // applied.
            if (type == 'g') {
                TRY(skip(*size));
                TRY(skip((tar::kBlock - *size % tar::kBlock) % tar::kBlock));
                continue;
            }
            if (type == 'x') {
                // Comparing against the remaining room means the running total cannot overflow:
                // with 30 MiB gathered, a size above 2 MiB is refused.
                if (*size > kRecordsLimit - records_size)
                    return base::fail(Fault::damaged, "a tar extended header is too large");
                records_size += *size;
                std::string text = TRY(read_small(*size, kRecordsLimit));
                auto more = TRY(tar::parse_pax_records(text));
                for (auto& r : more) records.push_back(std::move(r));
                continue;
            }
            // Trailing NULs are dropped, since the stored name includes its closing NUL.
            std::string name = without_trailing_nuls(TRY(read_small(*size, kLongNameLimit)));
            (type == 'L' ? long_name : long_link) = std::move(name);
            continue;
        }
        TarEntry entry = TRY(entry_from(block));
        // The order sets precedence: the header's own name, then pax path and linkpath, then GNU
        // long names, each overriding the one before.
        if (const auto* path = record(records, "path")) entry.path = *path;
        if (const auto* link = record(records, "linkpath")) entry.link_target = *link;
        if (long_name) entry.path = std::move(*long_name);
        if (long_link) entry.link_target = std::move(*long_link);
        entry.records = std::move(records);
        data_left_ = entry.size;
        // The same padding rule as read_small applies; for example, an entry of 1000 bytes leaves
        // 24 bytes of padding.
        padding_left_ = (tar::kBlock - entry.size % tar::kBlock) % tar::kBlock;
        return entry;
    }
}

base::Result<TarEntry> TarReader::entry_from(const tar::Block& block) {
    TarEntry entry;
    entry.typeflag = block[tar::kTypeflag.offset];
    auto mode = tar::parse_unsigned(tar::field(block, tar::kMode));
    if (!mode) return base::fail(Fault::damaged, "a tar header has an unreadable mode");
    auto uid = tar::parse_unsigned(tar::field(block, tar::kUid));
    auto gid = tar::parse_unsigned(tar::field(block, tar::kGid));
    if (!uid || !gid) return base::fail(Fault::damaged, "a tar header has an unreadable owner");
    auto size = tar::parse_unsigned(tar::field(block, tar::kSize));
    if (!size) return base::fail(Fault::damaged, "a tar header has an unreadable size");
    // Only the modification time is signed, so base-256 negatives are accepted here.
    auto mtime = tar::parse_signed(tar::field(block, tar::kMtime));
    if (!mtime) return base::fail(Fault::damaged, "a tar header has an unreadable modification time");
    entry.mode = *mode;
    entry.uid = *uid;
    entry.gid = *gid;
    entry.size = *size;
    entry.mtime = *mtime;
    entry.path = std::string(tar::c_string(tar::field(block, tar::kName)));
    entry.link_target = std::string(tar::c_string(tar::field(block, tar::kLinkname)));
    // Bytes from 345 on hold atime in the GNU form and a path prefix in POSIX ustar, so the magic
    // decides how they are read.
    std::string_view magic = tar::field(block, tar::kMagic);
    if (magic == std::string_view("ustar ", 6)) {
        // An unreadable atime leaves it empty rather than failing the entry.
        entry.atime = tar::parse_unsigned(tar::field(block, tar::kAtime));
    } else if (magic == std::string_view("ustar\0", 6)) {
        // POSIX ustar keeps the leading part of long paths in the prefix.
        auto prefix = tar::c_string(std::string_view(block.data() + 345, 155));
        if (!prefix.empty()) entry.path = std::string(prefix) + "/" + entry.path;
    }
    return entry;
}

}  // namespace files
