// White space as Unicode counts it, for the names and titles users type.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace base {

bool is_unicode_space(char32_t c);

// Invisible characters that change how text around them is shown (Unicode
// category Cf: zero-width spaces and joiners, the soft hyphen, the
// bidirectional embeddings, overrides, isolates and marks, tag characters):
// a name holding one can look exactly like another name.
bool is_format_character(char32_t c);

// Characters Unicode says to draw as nothing when a font lacks them
// (Default_Ignorable_Code_Point: the format characters above, the Hangul
// fillers, variation selectors, the combining grapheme joiner and the
// like): "Work" with U+3164 after it shows as "Work".
bool is_default_ignorable(char32_t c);

// The character that starts at `at`, and its length in bytes; nothing when
// the bytes there are no valid UTF-8 sequence.
std::optional<std::pair<char32_t, size_t>> decode_utf8_at(std::string_view text, size_t at);

// `text` without the Unicode white space at either end. Bytes that are no
// valid UTF-8 sequence are never space, so trimming stops at them.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace base
