/*
 * Small text helpers: ASCII-only upper casing, trimming left to base, and counting characters by
 * decoding UTF-8.
 */
#include "cli/text.h"

#include "base/unicode.h"

#include <cstdint>
#include <optional>

namespace cli {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}


std::string_view trim_space(std::string_view text) { return base::trim_unicode_space(text, base::Utf8::any_form); }

size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t at = 0; at < text.size();) {
        auto c = base::decode_utf8_at(text, at, base::Utf8::any_form);
        at += c ? c->second : 1;
        ++count;
    }
    return count;
}

}  // namespace cli
