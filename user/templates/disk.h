// A template taken from a disk that is set up as wanted.
#pragma once

#include "protocol/records.h"
#include "user/redirects/redirects.h"
#include "user/templates/template.h"

namespace user {

// The disk's description as the status shows it (its folder only when the
// user chose it, its copies or 2), its startup flag, and the distinct
// targets of the entries of `redirects` that belong to it, in list order.
// The title is left empty for the caller.
Template template_of_disk(const protocol::Disk& disk, const std::vector<Redirect>& redirects);

}  // namespace user
