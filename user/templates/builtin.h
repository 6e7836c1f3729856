// The three templates that come with the program, listed before the user's.
#pragma once

#include <vector>

#include "user/templates/template.h"

namespace user {

// "Browsers", "Developer" and "npm", in that order.
const std::vector<Template>& built_in_templates();

}  // namespace user
