/*
 * Trims and compares template titles and builds a shell hint. trim_title decodes UTF-8 at each end
 * and strips Unicode white space, stopping at the first other or undecodable character.
 * titles_match compares trimmed titles ignoring ASCII case only. create_hint single-quotes the
 * title for a shell command.
 */
#include "user/template_title.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace user {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The character that starts at `at` and its length; nothing for bytes that
// are no valid UTF-8 sequence (those are never white space).
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view text, size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; any other
    // lead gives 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    // 0x7F >> length keeps the lead's payload bits, e.g. length 3 gives mask 0x0F.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(byte)) return std::nullopt;
        c = (c << 6) | (byte & 0x3F);
    }
    return std::pair{c, length};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim_title(std::string_view text) {
    while (!text.empty()) {
        auto c = decode_at(text, 0);
        if (!c || !is_white_space(c->first)) break;
        text.remove_prefix(c->second);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;
        // Steps back over at most three continuation bytes to find where the last character
        // starts.
        while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        auto c = decode_at(text, start);
        // The decoded character must end exactly at the text's end; otherwise the tail is
        // malformed and trimming stops.
        if (!c || start + c->second != text.size() || !is_white_space(c->first)) break;
        text.remove_suffix(c->second);
    }
    return text;
}

bool titles_match(std::string_view a, std::string_view b) {
    a = trim_title(a);
    b = trim_title(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string create_hint(std::string_view title) {
    std::string quoted;
    for (char c : title) {
        // Each single quote closes the quoted word, adds an escaped quote and reopens it, e.g.
        // it's becomes it'\''s.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return fmt::format("volimo create --template='{}'", quoted);
}

}  // namespace user
