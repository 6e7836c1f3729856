/*
 * Trims, compares and shell-quotes template titles.
 */
#include "user/templates/title.h"

#include "base/ascii.h"
#include "base/unicode.h"

#include <fmt/format.h>

namespace user {

std::string_view trim_title(std::string_view text) { return base::trim_unicode_space(text, base::Utf8::any_form); }

bool titles_match(std::string_view a, std::string_view b) {
    return base::equal_ignoring_ascii_case(trim_title(a), trim_title(b));
}

std::string create_hint(std::string_view title) {
    std::string quoted;
    for (char c : title) {
        // Single quotes allow no escape inside them, so each quote closes the string, adds \' and
        // reopens it: it's becomes it'\''s.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return fmt::format("volimo create --template='{}'", quoted);
}

}  // namespace user
