// The completion scripts `volimo completion <shell>` prints and the package
// installs. Each hands what has been typed to the hidden `__complete`.
#pragma once

#include <optional>
#include <string_view>

namespace cli {

// The script for "bash", "zsh" or "fish"; nothing for any other shell.
std::optional<std::string_view> completion_script(std::string_view shell);

}  // namespace cli
