// The usage text that `help` prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

std::string help_text();

// Words joined by single spaces into lines of at most `width` characters,
// each line ending in a newline; a longer word stands alone.
std::string wrap_paragraph(std::string_view text, size_t width);

}  // namespace cli
