/*
 * Reads the kernel's mountinfo text and keeps only the lines of tmpfs mounts whose source is
 * "volimo", each split into fields around the lone "-" that ends the optional fields. Mount points
 * are unescaped, and the super options are scanned for noswap. has_mounts_inside looks at every
 * line, not just disks, to find mounts sitting on a disk. read_mount_identity asks statx for an
 * open folder's mount, device, owner and permission bits.
 */
#include "daemon/disks/mounts.h"

#include <charconv>
#include <fcntl.h>
#include <optional>
#include <sys/sysmacros.h>

#include "base/ascii.h"
#include "base/sys.h"

namespace volimod {

namespace {

// Compared with the field two after the "-", the mount source.
constexpr std::string_view kSourceWord = "volimo";
// A cheap filter before the fields are split; the fields decide.
constexpr std::string_view kMarker = " - tmpfs volimo ";
constexpr unsigned kIdentityMask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;  // 0x17FF
constexpr unsigned kUniqueIdMask = STATX_MNT_ID | STATX_MNT_ID_UNIQUE;             // 0x5000

// Decimal, an optional leading "+", nothing else, fitting 64 bits.
std::optional<uint64_t> parse_id(std::string_view text) {
    // from_chars takes no "+", so it is stripped before the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    // Only digits remain, so an error here means the value overflowed 64 bits.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash as "\" and three
// octal digits; anything else, a lone backslash included, stands for itself.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three octal digits after the backslash; "\040" gives 0*64 + 4*8 + 0 = 32, a space.
        bool escape = field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
                      is_octal(field[i + 2]) && is_octal(field[i + 3]);
        if (escape) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // "\777" would give 511; the mask keeps it to one byte.
            out.push_back(static_cast<char>(value & 0xFF));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::optional<MountEntry> parse_line(std::string_view line) {
    if (line.find(kMarker) == std::string_view::npos) return std::nullopt;
    auto fields = base::split(line, ' ');
    size_t hyphen = 0;
    while (hyphen < fields.size() && fields[hyphen] != "-") ++hyphen;
    // At least six fixed fields come before the "-", and fstype, source and super options must
    // follow it.
    if (hyphen == fields.size() || hyphen < 6 || fields.size() - hyphen - 1 < 3) return std::nullopt;
    if (fields[hyphen + 1] != "tmpfs" || fields[hyphen + 2] != kSourceWord) return std::nullopt;
    auto mount_id = parse_id(fields[0]);
    auto parent_id = parse_id(fields[1]);
    if (!mount_id || !parent_id) return std::nullopt;
    MountEntry entry;
    entry.mount_id = *mount_id;
    entry.parent_id = *parent_id;
    entry.mount_point = unescape(fields[4]);
    // The super options field, where a noswap tmpfs shows it.
    for (auto option : base::split(fields[hyphen + 3], ','))
        if (option == "noswap") entry.noswap = true;
    return entry;
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
    std::vector<MountEntry> entries;
    for (auto line : base::split(text, '\n'))
        if (auto entry = parse_line(line)) entries.push_back(std::move(*entry));
    return entries;
}

base::Result<MountTable> read_mount_table() {
    auto text = TRY(base::sys::read_file("/proc/self/mountinfo"));
    MountTable table;
    table.entries = parse_mount_table(text);
    // The text is moved only after parsing, and the entries own their own strings.
    table.text = std::move(text);
    return table;
}

bool has_mounts_inside(std::string_view text, uint64_t mount_id) {
    for (auto line : base::split(text, '\n')) {
        auto fields = base::split(line, ' ');
        // Skips short lines, such as the empty one after the final newline.
        if (fields.size() < 2) continue;
        auto parent = parse_id(fields[1]);
        if (parent && *parent == mount_id) return true;
    }
    return false;
}

base::Result<MountIdentity> read_mount_identity(int folder) {
    auto basic = TRY(base::sys::statx(folder, "", AT_EMPTY_PATH, kIdentityMask));
    auto unique = TRY(base::sys::statx(folder, "", AT_EMPTY_PATH, kUniqueIdMask));
    // Neither mount ID bit came back, so there is no mount ID to give.
    if ((unique.stx_mask & kUniqueIdMask) == 0) return base::fail("the kernel does not tell the mount's ID");
    MountIdentity identity;
    identity.id = unique.stx_mnt_id;
    identity.mount_id = basic.stx_mnt_id;
    identity.device = makedev(basic.stx_dev_major, basic.stx_dev_minor);
    identity.owner = basic.stx_uid;
    // Drops the file type bits.
    identity.mode = basic.stx_mode & 07777;
    return identity;
}

}  // namespace volimod
