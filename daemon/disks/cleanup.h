// Start-up: the folders of disks that vanished (at a reboot) would pile up
// under the media root; the empty ones the daemon made are removed.
#pragma once

#include <chrono>
#include <string>

namespace volimod {

inline constexpr auto kCleanupTime = std::chrono::seconds(5);

// In every folder directly inside `media_root`, removes each entry that is
// an empty, unmounted folder carrying the daemon's mark. Errors are passed
// over entry by entry.
void remove_left_over_folders(const std::string& media_root);

// Runs it on a thread of its own and waits at most `limit`; a slow clean-up
// goes on in the background.
void clean_up_left_over_folders(std::chrono::milliseconds limit = kCleanupTime);

}  // namespace volimod
