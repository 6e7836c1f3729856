// Names that only look like another disk's: a name that differs from a
// disk's name there only by Latin, Greek and Cyrillic look-alikes, or by an
// accent spelt apart, would pass for that disk in every listing, whoever's
// it is. The same name (ASCII case aside) is left to the folder's rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/disks/registry.h"

namespace volimod {

// The names of every disk there and being made, whoever owns it, but the
// disk at `except` (one being renamed).
std::vector<std::string> names_there(const Registry& registry, const Refreshed& refreshed,
                                     std::optional<size_t> except = std::nullopt);

// Refused as `name-taken` with the name it looks like.
Decision<void> check_look_alike(std::string_view name, const std::vector<std::string>& names);

}  // namespace volimod
