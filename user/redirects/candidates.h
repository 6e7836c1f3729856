// The folders one target puts on a disk, each with its name there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/records.h"
#include "user/redirects/redirects.h"

namespace user {

struct Candidate {
    std::string folder;  // the user's folder, absolute
    std::string name;    // below the disk's root
};

// Fails for temp, for an app with no folder in the configuration folder and
// for a folder that is no full path.
base::Result<std::vector<Candidate>> candidates_of(const RedirectTarget& target);

// "Code Cache" -> "code-cache": spaces become "-", then lower case.
std::string app_slug(std::string_view name);

// The part of an on-disk name before its first "/".
std::string_view name_base(std::string_view name);

// A base that no other target on this disk uses: `base`, else "{base}-2",
// "{base}-3", ...
std::string free_base(const std::vector<Redirect>& entries, const protocol::Disk& disk, const RedirectTarget& target,
                      std::string_view base);

// Each candidate's name takes `base` in place of its part before the first "/".
void rebase(std::vector<Candidate>& candidates, std::string_view base);

}  // namespace user
