// Small text helpers of the command line: ASCII upper case, Unicode white space,
// and widths counted in characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

std::string ascii_upper(std::string_view text);

// Without the Unicode white space at either end (UTF-8; a byte that is not
// part of a valid sequence is never white space).
std::string_view trim_space(std::string_view text);

// The number of Unicode scalar values in UTF-8 text; a byte of an invalid
// sequence counts as one.
size_t char_count(std::string_view text);

}  // namespace cli
