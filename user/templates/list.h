// The rules of the user's list of templates, apart from the file that holds
// it: a built-in title is never taken, and one title names one template.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "user/templates/template.h"

namespace user {

// The built-in templates, then the user's own in their order.
std::vector<ListedTemplate> listed_templates(const std::vector<Template>& own);

// The first template of all whose title matches `name`.
std::optional<Template> template_named(const std::vector<Template>& own, std::string_view name);

// Puts `value` (its title trimmed here) at the end of `own`, in place of
// every template of the same title. Fails on an empty title or a built-in
// one; otherwise says whether the list changed.
base::Result<bool> put_template(std::vector<Template>& own, Template value);

// Takes every template named `name` out of `own`. Fails for a built-in
// title and when none matches.
base::Result<void> take_template(std::vector<Template>& own, std::string_view name);

}  // namespace user
