/*
 * Decodes UTF-8 one sequence at a time under one of two rules, and builds repair and trimming of
 * text on that decoder. decode_utf8_at takes a sequence's length from the lead byte's bit pattern
 * alone; under Utf8::well_formed it first asks well_formed_prefix, whose narrower second-byte
 * ranges shut out overlong forms, surrogates and values past U+10FFFF. well_formed_utf8 copies
 * each sequence that decodes and writes U+FFFD for the rest, using the matched prefix to decide
 * how many bytes one mark covers. trim_unicode_space decodes forward from the front and backs up
 * over continuation bytes from the end. The character classes are linear scans of code point
 * ranges.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace base {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How many bytes at `at` begin a well-formed sequence (Unicode's table of
// them: the lead byte decides the length and the range of the second
// byte), and the length the lead byte asks for (0 for a byte that leads
// none). The sequence is whole when the two are equal.
std::pair<size_t, size_t> well_formed_prefix(std::string_view text, size_t at) {
    // `at` must lie inside text; the loop stops at the end of text, so a sequence cut short
    // reports fewer matched bytes than its length: E2 82 at the end gives matched 2, length 3.
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {1, 1};
    size_t length = 0;
    // Only the second byte gets the narrowed range; after its check the bounds widen to 80..BF.
    // E.g. E0 9F 80: length 3, low A0, and 9F falls below it, so matched stays 1 and the overlong
    // form is refused.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    // Continuation bytes, C0, C1 and F5..FF fall through every branch.
    if (length == 0) return {0, 0};
    size_t matched = 1;
    for (; matched < length && at + matched < text.size(); ++matched) {
        auto byte = static_cast<unsigned char>(text[at + matched]);
        if (byte < low || byte > high) break;
        low = 0x80, high = 0xBF;
    }
    return {matched, length};
}

size_t any_form_length(unsigned char lead) {
    // Only the lead bits count: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4, and continuation bytes
    // and F8..FF give 0. C0 and ED pass here, which lets Utf8::any_form read overlong forms and
    // surrogates.
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
}

}  // namespace

std::optional<std::pair<char32_t, size_t>> decode_utf8_at(std::string_view text, size_t at, Utf8 rule) {
    auto lead = static_cast<unsigned char>(text[at]);
    size_t length = any_form_length(lead);
    // Under well_formed the prefix must be whole; every byte it matched lies in 80..BF, so the
    // continuation check below cannot then fail, and the loop only builds the value.
    if (rule == Utf8::well_formed) {
        auto [matched, wanted] = well_formed_prefix(text, at);
        if (wanted == 0 || matched != wanted) return std::nullopt;
    }
    // Under any_form, a sequence that runs past the end of text is refused here.
    if (length == 0 || at + length > text.size()) return std::nullopt;
    // 0x7F >> length keeps the lead's payload bits (0x1F, 0x0F or 0x07). E.g. C3 A9: (0xC3 & 0x1F)
    // << 6 is 0xC0, or-ed with 0xA9 & 0x3F = 0x29 gives U+00E9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[at + i]);
        if (!is_continuation(byte)) return std::nullopt;
        c = (c << 6) | (byte & 0x3F);
    }
    return std::pair{c, length};
}

bool is_unicode_space(char32_t c) {
    // The line separators U+0085, U+2028 and U+2029 and the controls 09..0D count too, so line
    // breaks are trimmed like spaces.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_format_character(char32_t c) {
    // Category Cf as of Unicode 15.
    static constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
        {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    // The whole table is checked, so the order of its ranges does not matter.
    for (auto [first, last] : kRanges)
        if (c >= first && c <= last) return true;
    return false;
}

bool is_default_ignorable(char32_t c) {
    // Default_Ignorable_Code_Point of DerivedCoreProperties.txt, Unicode 15.
    static constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0xAD, 0xAD},       {0x34F, 0x34F},     {0x61C, 0x61C},     {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    };
    for (auto [first, last] : kRanges)
        if (c >= first && c <= last) return true;
    return false;
}

std::string well_formed_utf8(std::string_view bytes, BadBytes marks) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        // A well-formed sequence is copied as its own bytes, never encoded again.
        if (auto c = decode_utf8_at(bytes, at, Utf8::well_formed)) {
            out.append(bytes.substr(at, c->second));
            at += c->second;
            continue;
        }
        // Under mark_each_part one mark covers the matched prefix, and at least one byte: E2 82 41
        // gives matched 2, so one U+FFFD and then "A"; a stray 80 gives matched 0, raised to 1.
        // mark_each_byte gives two marks for that E2 82.
        out += "\xEF\xBF\xBD";  // U+FFFD
        // A bad part ends before the byte that broke it, which starts over.
        at += marks == BadBytes::mark_each_byte ? 1 : std::max<size_t>(1, well_formed_prefix(bytes, at).first);
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text, Utf8 rule) {
    while (!text.empty()) {
        auto c = decode_utf8_at(text, 0, rule);
        // The front stops at the first bytes that are no sequence under `rule` or decode to
        // something other than space.
        if (!c || !is_unicode_space(c->first)) break;
        text.remove_prefix(c->second);
    }
    while (!text.empty()) {
        // From the end, steps back over at most three continuation bytes to where the last
        // character may start: for text ending E3 80 80 (U+3000), start moves back two to E3.
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        auto c = decode_utf8_at(text, start, rule);
        // The decoded length must reach the end exactly; otherwise the last bytes are stray
        // continuation bytes rather than the tail of one character, and trimming stops.
        if (!c || start + c->second != text.size() || !is_unicode_space(c->first)) break;
        text.remove_suffix(c->second);
    }
    return text;
}

}  // namespace base
