#include "daemon/disks/names.h"

#include <algorithm>
#include <charconv>

#include "base/unicode.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;

// One decoded character: its scalar value and its length in bytes; length 0
// marks an invalid sequence (one byte is then skipped).
struct Decoded {
    char32_t value = 0;
    size_t length = 0;
};

Decoded decode_at(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    size_t length;
    char32_t value, min;
    if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F, min = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F, min = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07, min = 0x10000;
    else return {};
    if (at + length > text.size()) return {};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {};
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, length};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Every character of the text, invalid bytes as U+FFFD.
std::u32string characters(std::string_view text) {
    std::u32string out;
    for (size_t at = 0; at < text.size();) {
        Decoded d = decode_at(text, at);
        if (d.length == 0) {
            out += U'\uFFFD';
            ++at;
        } else {
            out += d.value;
            at += d.length;
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Control characters of both ranges, which no folder name should carry.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char32_t c : characters(bytes)) append_utf8(out, c);
    return out;
}

std::string_view trim_unicode(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decode_at(text, begin);
        if (d.length == 0 || !is_unicode_space(d.value)) break;
        begin += d.length;
    }
    size_t end = begin;
    size_t content_end = begin;  // just past the last character that is not space
    while (end < text.size()) {
        Decoded d = decode_at(text, end);
        size_t length = d.length == 0 ? 1 : d.length;
        end += length;
        if (d.length == 0 || !is_unicode_space(d.value)) content_end = end;
    }
    return text.substr(begin, content_end - begin);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool same_path(std::string_view a, std::string_view b) {
    if (a.starts_with('/') != b.starts_with('/')) return false;
    return base::path_components(a) == base::path_components(b);
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Decision<void> check_name(std::string_view trimmed) {
    if (trimmed.empty()) return refuse(problem::NameEmpty{});
    std::u32string chars = characters(trimmed);
    if (chars.size() > max_name_chars) return refuse(problem::NameTooLong{max_name_chars});
    if (trimmed == "." || trimmed == "..") return refuse(problem::NameInvalid{});
    for (char32_t c : chars)
        if (is_control(c) || c == U'/' || base::is_format_character(c) || base::is_default_ignorable(c))
            return refuse(problem::NameInvalid{});
    return {};
}

std::optional<std::string> normalize_folder_to_make(std::string_view folder) {
    std::string_view text = trim_unicode(folder);
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty() || characters(text).size() > max_folder_to_make_chars) return std::nullopt;
    std::string joined;
    for (std::string_view piece : base::path_components(text)) {
        if (piece == "." || piece == "..") return std::nullopt;
        for (char32_t c : characters(piece))
            if (is_control(c)) return std::nullopt;
        if (!joined.empty()) joined += '/';
        joined += piece;
    }
    return joined;
}

Decision<std::vector<std::string>> check_folders_to_make(const std::vector<std::string>& folders) {
    if (folders.size() > max_folders_to_make) return refuse(problem::TooManyFolders{max_folders_to_make});
    std::vector<std::string> normalized;
    for (const std::string& folder : folders) {
        std::optional<std::string> one = normalize_folder_to_make(folder);
        if (!one) return refuse(problem::FolderToMakeInvalid{folder});
        if (std::find(normalized.begin(), normalized.end(), *one) == normalized.end())
            normalized.push_back(std::move(*one));
    }
    return normalized;
}

bool name_is_taken(std::string_view name, const std::vector<std::string>& taken) {
    for (const std::string& other : taken)
        if (equal_ignoring_ascii_case(name, other)) return true;
    return false;
}

Decision<std::string> choose_name(const std::string& name, const std::vector<std::string>& taken,
                                  bool free_name) {
    if (!name_is_taken(name, taken)) return name;
    if (!free_name) return refuse(problem::NameTaken{name});
    // The taken list is finite, so a free number is always found within it.
    for (uint64_t n = 2;; ++n) {
        std::string candidate = name + " " + std::to_string(n);
        if (!name_is_taken(candidate, taken)) return candidate;
    }
}

bool path_at_or_below(std::string_view path, std::string_view base) {
    auto p = base::path_components(path), b = base::path_components(base);
    return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

}  // namespace volimod
