// The link in the user's folder's place. Each change is made inside the
// folder's parent, opened once, so that the look, the move aside and the
// link all happen in the same folder.
#pragma once

#include <string>

#include "base/error.h"

namespace user {

enum class Found { nothing, link, other };
// What is at `path`, not following a final link.
base::Result<Found> look_at(const std::string& path);

// Whether `path` is a link whose target text is exactly `target`.
bool is_link_to(const std::string& path, const std::string& target);

// Moves what is at `folder` aside to `backup` (when something is there) and
// puts a link to `target` in its place; missing parent folders are made.
// True when something was moved aside. On failure nothing stays changed.
base::Result<bool> link_in_place(const std::string& folder, const std::string& backup, const std::string& target);

// A link to `target` at `folder`, where nothing is.
base::Result<void> make_link(const std::string& folder, const std::string& target);
// Removes the link at `folder` (unlink, never a folder).
base::Result<void> remove_link(const std::string& folder);

// Renames `backup` to `folder` unless something is at `folder` now. True
// when it was put back; false when something stood there or the backup is
// gone (there is nothing left to put back).
base::Result<bool> restore_backup(const std::string& backup, const std::string& folder);

}  // namespace user
