// A candidate quoted for bash's line: bash puts the replies of a completion
// function in as they are, so the quoting is ours to do.
#pragma once

#include <string>
#include <string_view>

#include "cli/completion/shell_line.h"

namespace cli::complete {

// One candidate as bash should put it into the line in place of what it
// replaces: the part before the break point or the quote dropped, the rest
// quoted as the word began.
std::string bash_form(std::string_view candidate, const TypedLine& typed);

}  // namespace cli::complete
