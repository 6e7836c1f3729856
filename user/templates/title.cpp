#include "user/templates/title.h"

#include "base/unicode.h"

#include <fmt/format.h>

namespace user {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim_title(std::string_view text) { return base::trim_unicode_space(text); }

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
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return fmt::format("volimo create --template='{}'", quoted);
}

}  // namespace user
