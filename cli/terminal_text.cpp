/*
 * Decides which characters must not reach a terminal raw, and rewrites JSON so that each such
 * character at 0x80 or above becomes a JSON escape, copying every other byte unchanged.
 */
#include "cli/terminal_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/unicode.h"

namespace cli {

namespace {

bool shapes_its_neighbours(char32_t c) {
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// JSON's escape of a character, in UTF-16 as JSON has it.
std::string json_escape(char32_t c) {
    if (c < 0x10000) return fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    char32_t v = c - 0x10000;
    return fmt::format("\\u{:04x}\\u{:04x}", static_cast<uint32_t>(0xD800 + (v >> 10)),
                       static_cast<uint32_t>(0xDC00 + (v & 0x3FF)));
}

}  // namespace

bool escaped_on_terminal(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    return (base::is_format_character(c) || base::is_default_ignorable(c)) && !shapes_its_neighbours(c);
}

std::string json_for_terminal(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (size_t at = 0; at < json.size();) {
        auto decoded = base::decode_utf8_at(json, at, base::Utf8::any_form);
        // A byte that does not start a valid sequence moves on by one and is copied as it is.
        size_t length = decoded ? decoded->second : 1;
        // Below 0x80 only the text's own structure and what the dump escaped.
        if (decoded && decoded->first >= 0x80 && escaped_on_terminal(decoded->first))
            out += json_escape(decoded->first);
        else
            out.append(json.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace cli
