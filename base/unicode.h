// White space as Unicode counts it, for the names and titles users type.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// Which byte sequences count as UTF-8 characters. Each caller names its
// rule, so that bytes that are no text are read the same way wherever that
// caller's text goes.
enum class Utf8 {
    // Unicode's own definition: no overlong forms, no surrogates, nothing
    // past U+10FFFF. A name spelt with an overlong space is not trimmed of
    // it, and cannot pose as a name without one.
    well_formed,
    // A lead byte and the continuation bytes it asks for, whatever value
    // they make: the command line measures and shows text by this reading.
    any_form,
};

// The character that starts at `at`, and its length in bytes; nothing when
// the bytes there are no sequence under `rule`.
std::optional<std::pair<char32_t, size_t>> decode_utf8_at(std::string_view text, size_t at, Utf8 rule);

// What takes the place of bytes that are no well-formed UTF-8 when text is
// made of them.
enum class BadBytes {
    // U+FFFD for every such byte: the text keeps a character for each byte.
    mark_each_byte,
    // U+FFFD for every maximal part of a sequence, Unicode's recommended
    // practice and what browsers do: "\xE2\x82" cut short is one mark.
    mark_each_part,
};

// `bytes` with every well-formed sequence kept and the rest marked.
std::string well_formed_utf8(std::string_view bytes, BadBytes marks);

// `text` without the Unicode white space at either end. Bytes that are no
// sequence under `rule` are never space, so trimming stops at them.
std::string_view trim_unicode_space(std::string_view text, Utf8 rule);

}  // namespace base
