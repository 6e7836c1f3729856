// Templates as JSON: the user's file "templates.json" ({"templates": [...]},
// two spaces of indentation) and the --json form of the template list.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "user/templates/template.h"

namespace user {

// "title", "spec", "startup", then "redirects" only when there are any.
nlohmann::ordered_json template_to_json(const Template& value);
// "title" and "spec" are required; a missing "startup" is false and missing
// "redirects" none. Unknown keys are ignored; a wrong type fails, naming the
// field.
std::expected<Template, std::string> template_from_json(const nlohmann::json& json);

// The whole file, ending in a newline.
std::string templates_file_text(const std::vector<Template>& templates);
// The templates of a file's text (the byte order mark already skipped);
// nothing when the text is no such file, so that the caller sets it aside.
std::optional<std::vector<Template>> parse_templates_file(std::string_view text);

// One object per template, its stored fields plus "builtIn", every object's
// keys (those of "spec" too) in byte order of their names.
nlohmann::ordered_json listed_json(const std::vector<ListedTemplate>& templates);

}  // namespace user
