#include "cli/text.h"

#include "base/unicode.h"

#include <cstdint>
#include <optional>

namespace cli {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {


bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The character that starts at `at`, and its length; nothing when the bytes
// there are no valid UTF-8 sequence.
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view text, size_t at) {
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

}  // namespace

std::string_view trim_space(std::string_view text) { return base::trim_unicode_space(text); }

size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t at = 0; at < text.size();) {
        auto c = decode_at(text, at);
        at += c ? c->second : 1;
        ++count;
    }
    return count;
}

}  // namespace cli
