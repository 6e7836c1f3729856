#include "cli/completion/bash_quote.h"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <utility>

#include "base/unicode.h"

namespace cli::complete {

namespace {

// A UTF-8 character's length and its code point; a byte that begins none
// is taken alone, as the code point of its value.
std::pair<size_t, char32_t> next_character(std::string_view text) {
    if (auto c = base::decode_utf8_at(text, 0, base::Utf8::any_form)) return {c->second, c->first};
    return {1, static_cast<unsigned char>(text[0])};
}

// Letters and digits of every script; without a UTF-8 locale to ask, any
// character beyond ASCII counts as one.
bool is_letter_or_digit(char32_t point) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (point < 0x80) {
        char c = static_cast<char>(point);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    if (utf8 == locale_t{}) return true;
    return ::iswalnum_l(static_cast<wint_t>(point), utf8) != 0;
}

// Outside quotes: what bash reads as one word of exactly these characters.
std::string escaped_bare(std::string_view text) {
    static constexpr std::string_view kPlain = "_-+.,/@%:=";
    std::string out;
    while (!text.empty()) {
        auto [length, point] = next_character(text);
        bool copied = point < 0x80 ? (is_letter_or_digit(point) || kPlain.find(text[0]) != std::string_view::npos)
                                   : is_letter_or_digit(point);
        if (!copied) out += '\\';
        out += text.substr(0, length);
        text.remove_prefix(length);
    }
    return out;
}

std::string in_single_quotes(std::string_view text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
}

// "!" is history expansion even inside double quotes: it is written outside
// them, escaped.
std::string in_double_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') {
            out += '\\';
            out += c;
        } else if (c == '!') {
            out += "\"\\!\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string bash_form(std::string_view candidate, const TypedLine& typed) {
    size_t kept = typed.quote != 0 ? typed.quote_start : typed.break_point;
    std::string_view rest = candidate.substr(std::min(kept, candidate.size()));
    std::string out = typed.quote == '\'' ? in_single_quotes(rest)
                      : typed.quote == '"' ? in_double_quotes(rest)
                                            : escaped_bare(rest);
    // After a lone match readline closes the quote, unless the last
    // character already is that quote: here it reopened the quoting.
    if (typed.quote != 0 && !out.empty() && out.back() == typed.quote) out += typed.quote;
    return out;
}

}  // namespace cli::complete
