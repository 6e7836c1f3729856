// The folders kept on disks, as an archive carries them: by the disk's name,
// since mount points and keys mean nothing on another computer.
#pragma once

#include <vector>

#include "protocol/records.h"
#include "user/redirects/redirects.h"
#include "user/settings/archive.h"

namespace user {

// For each of the caller's own mounted disks in status order, then each of
// the caller's startup disks that is not mounted, the distinct targets of
// the entries that belong to it, in list order.
std::vector<DiskRedirect> exported_redirects(const protocol::Status& status, const std::vector<Redirect>& list);

// Whether `disk` carries a redirect of `target` already.
bool has_redirect(const std::vector<Redirect>& list, const protocol::Disk& disk, const RedirectTarget& target);

}  // namespace user
