/*
 * Reads an entry's own pax records into EntryRecords, and spells values for the writer. Each known
 * key's value must first be valid UTF-8 and then parse by kind: size and mtime as decimal, parts
 * as comma-joined offset+length pairs, and an attribute as a hex name and a hex value joined by
 * '+'. Any failed parse makes the whole entry damaged. Keys of other kinds are passed over unread.
 * Hex keeps arbitrary attribute bytes within the ASCII range, so they pass the UTF-8 check.
 */
#include "files/archive_records.h"

#include <fmt/format.h>

namespace files {

namespace {

constexpr size_t kAttributeNameLimit = 255;
constexpr size_t kAttributeValueLimit = 65536;

// Two lowercase digits per byte, high nibble first: byte 0x3a gives "3a".
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Either case is accepted, so uppercase hex reads back too, though hex() writes lowercase.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unhex(std::string_view text) {
    // An odd number of digits cannot pair into bytes.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// Refuses empty text, any sign or non-digit, and overflow. The test before each step keeps
// value*10+digit within UINT64_MAX, so "18446744073709551616" fails.
std::optional<uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> size_value(std::string_view text) {
    // A leading '+' is dropped; a '-' reaches decimal and fails there.
    if (text.starts_with('+')) text.remove_prefix(1);
    return decimal(text);
}

std::optional<int64_t> mtime_value(std::string_view text) {
    bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    auto magnitude = decimal(text);
    if (!magnitude) return std::nullopt;
    if (negative) {
        // A negative magnitude may be up to 2^63, so INT64_MIN is reachable. 0 - magnitude wraps
        // in unsigned and the cast brings it back: "-5" gives 5, then 2^64-5, then -5.
        if (*magnitude > uint64_t{1} << 63) return std::nullopt;
        return static_cast<int64_t>(0 - *magnitude);
    }
    if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

std::optional<std::vector<Part>> parts_of(std::string_view text) {
    std::vector<Part> parts;
    // Empty text means no parts, not a failure.
    if (text.empty()) return parts;
    for (;;) {
        size_t comma = text.find(',');
        std::string_view one = text.substr(0, comma);
        size_t plus = one.find('+');
        // Each item needs a '+'. "0+4,100+6" gives {0,4} and {100,6}, while a trailing comma
        // leaves an empty last item and fails.
        if (plus == std::string_view::npos) return std::nullopt;
        auto offset = decimal(one.substr(0, plus));
        auto length = decimal(one.substr(plus + 1));
        if (!offset || !length) return std::nullopt;
        parts.push_back({*offset, *length});
        if (comma == std::string_view::npos) return parts;
        text.remove_prefix(comma + 1);
    }
}

bool is_acl_name(std::string_view name) { return name == kAclAccess || name == kAclDefault; }

// The kernel's binary ACL form: a 4-byte version 2, then 8-byte entries.
bool is_acl_value(std::string_view value) {
    // A value shorter than the version, or whose tail is not whole entries, is refused: 28 bytes
    // is the version and three entries.
    if (value.size() < 4 || (value.size() - 4) % 8 != 0) return false;
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(value[i])); };
    // The version is read little-endian from the first four bytes.
    return (byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) == 2;
}

std::optional<Attribute> attribute_of(std::string_view text) {
    size_t plus = text.find('+');
    // The first '+' ends the name. Its position is the name's digit count, so an odd position
    // means an odd count and fails here.
    if (plus == std::string_view::npos || plus % 2 != 0) return std::nullopt;
    auto name = unhex(text.substr(0, plus));
    auto value = unhex(text.substr(plus + 1));
    if (!name || !value) return std::nullopt;
    // Only "user." names and the two ACL names pass, within the limits and with no NUL in the
    // name; an ACL's value must also have the binary form.
    if (!is_archived_attribute(*name) || name->size() > kAttributeNameLimit ||
        name->find('\0') != std::string::npos || value->size() > kAttributeValueLimit)
        return std::nullopt;
    if (is_acl_name(*name) && !is_acl_value(*value)) return std::nullopt;
    return Attribute{std::move(*name), std::move(*value)};
}

}  // namespace

bool is_archived_attribute(std::string_view name) {
    // A bare "user." with nothing after it is not an attribute.
    return (name.starts_with("user.") && name.size() > 5) || is_acl_name(name);
}

std::string attribute_value(const Attribute& attribute) {
    // The writer's spelling: hex of the name, '+', hex of the value, the form attribute_of reads
    // back.
    return hex(attribute.name) + "+" + hex(attribute.value);
}

// The reverse of parts_of: {0,4},{100,6} give "0+4,100+6", and no parts give the empty string,
// which parts_of reads as none.
std::string parts_value(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out.push_back(',');
        out += fmt::format("{}+{}", part.offset, part.length);
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1, code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2, code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte, at i + extra, must lie inside the text.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = code << 6 | (next & 0x3f);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10ffff ||
            (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

base::Result<EntryRecords> read_entry_records(const tar::Records& records) {
    EntryRecords out;
    // A later size, parts or mtime record replaces an earlier one, while every attribute record
    // adds one more.
    for (const auto& [key, value] : records) {
        bool known = key == kEndKey || key == kSizeKey || key == kPartsKey || key == kMtimeKey || key == kAttributeKey;
        if (!known) continue;
        // The UTF-8 check runs for every known key before its own parse.
        if (!is_valid_utf8(value)) return std::unexpected(damaged());
        if (key == kEndKey) {
            out.end = true;
        } else if (key == kSizeKey) {
            out.size = size_value(value);
            if (!out.size) return std::unexpected(damaged());
        } else if (key == kPartsKey) {
            out.parts = parts_of(value);
            if (!out.parts) return std::unexpected(damaged());
        } else if (key == kMtimeKey) {
            out.mtime = mtime_value(value);
            if (!out.mtime) return std::unexpected(damaged());
        } else {
            auto attribute = attribute_of(value);
            if (!attribute) return std::unexpected(damaged());
            out.attributes.push_back(std::move(*attribute));
        }
    }
    return out;
}

}  // namespace files
