/*
 * Computes a look-alike key: the UTF-8 text is decoded and each character fully decomposed. Each
 * resulting character is then mapped to its prototype, decomposed again, and each part mapped once
 * more.
 */
#include "base/look_alike.h"

#include <algorithm>
#include <span>

#include "base/look_alike_table.h"
#include "base/unicode.h"

namespace base {

namespace {

void decompose_into(char32_t c, std::u32string& out) {
    std::span<const Decomposition> table(decompositions, decomposition_count);
    // Both tables are sorted by `from`, so a binary search finds an entry; a character without one
    // is kept as it is.
    auto found = std::ranges::lower_bound(table, c, {}, &Decomposition::from);
    if (found == table.end() || found->from != c) {
        out += c;
        return;
    }
    // Zero slots pad decompositions shorter than three characters.
    for (char32_t part : found->to)
        if (part != 0) out += part;
}

char32_t prototype_of(char32_t c) {
    std::span<const Prototype> table(prototypes, prototype_count);
    auto found = std::ranges::lower_bound(table, c, {}, &Prototype::from);
    return found != table.end() && found->from == c ? found->to : c;
}

}  // namespace

std::u32string look_alike_key(std::string_view text) {
    std::u32string decomposed;
    for (size_t at = 0; at < text.size();) {
        auto decoded = decode_utf8_at(text, at, Utf8::any_form);
        decompose_into(decoded ? decoded->first : U'\uFFFD', decomposed);
        // An invalid byte advances by one, so each bad byte gives its own U+FFFD.
        at += decoded ? decoded->second : 1;
    }
    std::u32string key;
    for (char32_t c : decomposed) {
        std::u32string mapped;
        decompose_into(prototype_of(c), mapped);
        for (char32_t m : mapped) key += prototype_of(m);
    }
    return key;
}

}  // namespace base
