// White space as Unicode counts it, for the names and titles users type.
#pragma once

#include <string_view>

namespace base {

bool is_unicode_space(char32_t c);

// `text` without the Unicode white space at either end. Bytes that are no
// valid UTF-8 sequence are never space, so trimming stops at them.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace base
