/*
 * Writers fill a zeroed block field by field and call set_checksum last, since the checksum sums
 * every byte of the finished block. Numbers go out as zero-padded octal with a closing NUL when
 * the digits fit the field, and otherwise as GNU base-256; readers accept both, plus an all-NUL
 * field as 0. A pax record carries a decimal length that counts its own digits, which pax_record
 * solves by iteration and parse_pax_records checks against each record's closing newline.
 */
#include "files/tar_format.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "files/fault.h"

namespace files::tar {

namespace {

void put_bytes(Block& block, Field f, std::string_view bytes) {
    // An empty view may hold no pointer at all, which memcpy may not be given.
    std::copy_n(bytes.begin(), std::min(bytes.size(), f.length), block.begin() + f.offset);
}

void put_field(Block& block, Field f, uint64_t value) { put_number(block.data() + f.offset, f.length, value); }

void put_optional(Block& block, Field f, std::optional<uint64_t> value) {
    if (value) put_field(block, f, *value);
}

bool fits_octal(size_t length, uint64_t value) {
    // A field keeps one byte for the NUL, and each octal digit holds 3 bits: a 12-byte field has
    // 11 digits, so values below 2^33 fit, while an 8-byte one takes values below 2^21.
    unsigned bits = 3 * static_cast<unsigned>(length - 1);
    return bits >= 64 || value < (uint64_t{1} << bits);
}

std::optional<uint64_t> parse_octal(std::string_view f) {
    size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    uint64_t value = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        // Any of the top three bits set means the next multiply by 8 would overflow.
        if (value >> 61) return std::nullopt;
        value = value * 8 + static_cast<uint64_t>(f[i] - '0');
    }
    for (; i < f.size(); ++i)
        if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
    return value;
}

// GNU base-256: the top bit marks the form, the next one the sign; the
// rest is a big-endian two's-complement number.
std::optional<int64_t> parse_base256(std::string_view f) {
    auto first = static_cast<unsigned char>(f[0]);
    // Bit 0x40 is the sign: the six low bits are then read as a negative number, so a first byte
    // of 0xff gives -1 before the following bytes are shifted in.
    __int128 value = (first & 0x40) ? static_cast<int>(first & 0x3f) - 64 : (first & 0x3f);
    for (size_t i = 1; i < f.size(); ++i) {
        value = value * 256 + static_cast<unsigned char>(f[i]);
        // __int128 holds each step exactly, so a value leaving int64's range is caught before the
        // next byte.
        if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

std::optional<uint64_t> parse_base256_unsigned(std::string_view f) {
    auto first = static_cast<unsigned char>(f[0]);
    if (first & 0x40) return std::nullopt;
    uint64_t value = first & 0x3f;
    for (size_t i = 1; i < f.size(); ++i) {
        // A nonzero top byte would be shifted out by the next 8-bit step.
        if (value >> 56) return std::nullopt;
        value = (value << 8) | static_cast<unsigned char>(f[i]);
    }
    return value;
}

void put_gnu_magic(Block& block) {
    put_bytes(block, kMagic, std::string_view("ustar ", 6));
    put_bytes(block, kVersion, std::string_view(" \0", 2));
}

}  // namespace

void put_number(char* field, size_t length, uint64_t value) {
    if (fits_octal(length, value)) {
        // For example, mode 0644 in the 8-byte field becomes 0000644 followed by a NUL.
        std::string digits = fmt::format("{:0{}o}", value, length - 1);
        std::memcpy(field, digits.data(), length - 1);
        field[length - 1] = '\0';
        return;
    }
    // This fills from the last byte backwards; in a 12-byte field a uint64 leaves the first four
    // bytes zero before the marker bit is set.
    for (size_t i = length; i-- > 0;) {
        field[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

void set_checksum(Block& block) {
    // The checksum field counts as spaces while summing. The sum is at most 512 × 255 = 130560,
    // below 2^21, so it is always written in octal.
    std::memset(block.data() + kChecksum.offset, ' ', kChecksum.length);
    uint64_t sum = 0;
    for (char c : block) sum += static_cast<unsigned char>(c);
    put_field(block, kChecksum, sum);
}

Block gnu_header(const EntryHeader& h) {
    Block block{};
    put_bytes(block, kName, h.name);
    put_optional(block, kMode, h.mode);
    put_optional(block, kUid, h.uid);
    put_optional(block, kGid, h.gid);
    put_field(block, kSize, h.size);
    put_field(block, kMtime, h.mtime);
    block[kTypeflag.offset] = h.typeflag;
    put_bytes(block, kLinkname, h.linkname);
    put_gnu_magic(block);
    put_optional(block, kAtime, h.atime);
    set_checksum(block);
    return block;
}

Block pax_header(uint64_t size) {
    Block block{};
    put_field(block, kSize, size);
    put_field(block, kMtime, 0);
    block[kTypeflag.offset] = 'x';
    // These are the POSIX magic and version, unlike the GNU ones of the other headers.
    put_bytes(block, kMagic, std::string_view("ustar\0", 6));
    put_bytes(block, kVersion, "00");
    set_checksum(block);
    return block;
}

Block long_name_header(char typeflag, uint64_t size) {
    Block block{};
    put_bytes(block, kName, "././@LongLink");
    put_field(block, kMode, 0600);
    put_field(block, kSize, size);
    put_field(block, kMtime, 0);
    block[kTypeflag.offset] = typeflag;
    put_gnu_magic(block);
    set_checksum(block);
    return block;
}

std::string pax_record(std::string_view key, std::string_view value) {
    size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    size_t length = body + 1;
    while (fmt::formatted_size("{}", length) + body != length) length = fmt::formatted_size("{}", length) + body;
    std::string record = fmt::format("{} ", length);
    record.append(key);
    record.push_back('=');
    record.append(value);
    record.push_back('\n');
    return record;
}

std::optional<uint64_t> parse_unsigned(std::string_view f) {
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) return parse_base256_unsigned(f);
    if (f.find_first_not_of('\0') == std::string_view::npos) return 0;
    return parse_octal(f);
}

std::optional<int64_t> parse_signed(std::string_view f) {
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) return parse_base256(f);
    auto value = parse_unsigned(f);
    // Octal values above INT64_MAX are refused rather than wrapped to a negative number.
    if (!value || *value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*value);
}

std::string_view field(const Block& block, Field f) { return std::string_view(block.data() + f.offset, f.length); }

bool checksum_matches(const Block& block) {
    auto stored = parse_octal(field(block, kChecksum));
    if (!stored) return false;
    uint64_t sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
        char c = in_field ? ' ' : block[i];
        sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    // Some old writers summed signed bytes; both mean an intact header.
    return *stored == sum || static_cast<int64_t>(*stored) == signed_sum;
}

bool is_zero(const Block& block) {
    for (char c : block)
        if (c != '\0') return false;
    return true;
}

std::string_view c_string(std::string_view f) { return f.substr(0, f.find('\0')); }

base::Result<Records> parse_pax_records(std::string_view data) {
    auto malformed = [] { return base::fail(Fault::damaged, "a tar extended header is malformed"); };
    Records records;
    while (!data.empty()) {
        size_t space = data.find(' ');
        // The length is at most 20 decimal digits ahead of its first space.
        if (space == 0 || space == std::string_view::npos || space > 20)
            return malformed();
        uint64_t length = 0;
        for (size_t i = 0; i < space; ++i) {
            if (data[i] < '0' || data[i] > '9') return malformed();
            length = length * 10 + static_cast<uint64_t>(data[i] - '0');
        }
        // The declared length must reach past the space, fit in what is left and end on the
        // newline; for example, the 12-byte record 12 path=abc with its newline passes with length
        // 12.
        if (length <= space + 1 || length > data.size() || data[length - 1] != '\n')
            return malformed();
        std::string_view body = data.substr(space + 1, length - space - 2);
        size_t equals = body.find('=');
        if (equals == std::string_view::npos || equals == 0) return malformed();
        // Duplicate keys are kept in order; readers decide which one counts.
        records.emplace_back(std::string(body.substr(0, equals)), std::string(body.substr(equals + 1)));
        data.remove_prefix(length);
    }
    return records;
}

}  // namespace files::tar
