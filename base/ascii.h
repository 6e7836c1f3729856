// Text of the machine's own formats (mount tables, HTTP headers, feeds),
// which only ASCII letters and blanks matter in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Space, tab, CR, LF, form feed and vertical tab.
bool is_ascii_blank(char c);
std::string_view trim_ascii_blank(std::string_view text);

char ascii_lower(char c);
std::string ascii_lowered(std::string_view text);
// Whether `text`, ASCII letters lowered, is `lower_word` (given in lower case).
bool equals_ascii_lower(std::string_view text, std::string_view lower_word);
// Equal but for the case of ASCII letters; every other byte compares as it is.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The pieces between each `separator`; one piece when there is none.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace base
