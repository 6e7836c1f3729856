// The user's templates file, "templates.json" in the settings folder: a
// missing file is no templates, a damaged one is set aside and counts as
// none, and a write replaces the file whole, only when the list changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "user/templates/template.h"

namespace user {

std::string templates_path();

std::vector<Template> load_templates();

// Every template, built-in and the user's, and the first matching `name`.
std::vector<ListedTemplate> all_templates();
std::optional<Template> find_template(std::string_view name);

// Saves `value` under its (trimmed) title, in place of any template of the
// same title; the failures are those of put_template, and "the templates
// cannot be saved: {}" with the system's text.
base::Result<void> save_template(Template value);

// Removes the user's templates named `name` (take_template's failures).
base::Result<void> remove_template(std::string_view name);

}  // namespace user
