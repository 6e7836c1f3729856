#include "base/unicode.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace base {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<std::pair<char32_t, size_t>> decode_utf8_at(std::string_view text, size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(byte)) return std::nullopt;
        c = (c << 6) | (byte & 0x3F);
    }
    return std::pair{c, length};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        auto c = decode_utf8_at(text, 0);
        if (!c || !is_unicode_space(c->first)) break;
        text.remove_prefix(c->second);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        auto c = decode_utf8_at(text, start);
        if (!c || start + c->second != text.size() || !is_unicode_space(c->first)) break;
        text.remove_suffix(c->second);
    }
    return text;
}

}  // namespace base
