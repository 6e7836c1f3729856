// How templates are named: titles are stored trimmed and compared trimmed
// and without regard to ASCII letter case, so "browsers " finds "Browsers"
// and clashes with it.
#pragma once

#include <string>
#include <string_view>

namespace user {

// Without the Unicode white space at either end (UTF-8).
std::string_view trim_title(std::string_view title);

bool titles_match(std::string_view a, std::string_view b);

// The command line that makes a disk from the template, quoted so that a
// shell reads the title back unchanged: "volimo create --template='…'" with
// each single quote of the title written as '\''.
std::string create_hint(std::string_view title);

}  // namespace user
