/*
 * Reads settings texts within bounds. read_bounded_file reads in 64 KiB chunks and stops once the
 * total would pass the limit. json_nesting scans brackets outside strings. parse_settings_json
 * drops a byte order mark and rejects deep nesting before it parses.
 */
#include "user/settings/json_text.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/sys.h"
#include "protocol/fields.h"

namespace user {

base::Result<BoundedText> read_bounded_file(const std::string& path, size_t limit) {
    base::Fd file = TRY(base::sys::openat2(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY, 0, 0));
    BoundedText out;
    char buffer[65536];
    for (;;) {
        size_t n = TRY(base::sys::read_some(file.get(), buffer, sizeof buffer));
        if (n == 0) return out;
        // A file of exactly `limit` bytes is accepted; one byte more empties the text and marks it
        // too long.
        if (out.text.size() + n > limit) {
            out.text.clear();
            out.too_long = true;
            return out;
        }
        out.text.append(buffer, static_cast<size_t>(n));
    }
}

size_t json_nesting(std::string_view text, size_t limit) {
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // Stopping once past the limit saves scanning the rest; callers only compare the
            // result with the limit.
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<nlohmann::json> parse_settings_json(std::string_view text, bool strict) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Nesting is checked on the raw text, so the recursive parser never sees deeper input.
    if (json_nesting(text) > kSettingsNestingLimit) return std::nullopt;
    auto parsed = protocol::parse_json(text);
    if (!parsed || (strict && parsed->repeated_key)) return std::nullopt;
    return std::move(parsed->value);
}

}  // namespace user
