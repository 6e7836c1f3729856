// Removing a startup entry and with it its saved copies: "startup-remove",
// "startup-remove-if-no-copies", "startup-remove-if-idle", and a disk that
// stops being a startup disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/state.h"
#include "daemon/support/if_copies.h"
#include "protocol/request.h"

namespace volimod {

// "startup-remove" and, with `IfCopies::refuse`, "startup-remove-if-no-copies".
Decision<void> remove_startup(Daemon& daemon, const protocol::DiskRef& ref, const std::optional<std::string>& key,
                              uint32_t requester, IfCopies if_copies);
Decision<void> remove_startup_if_idle(Daemon& daemon, const protocol::request::StartupRemoveIfIdle& request,
                                      uint32_t requester);
// Refuses ("has copies") while the entry with `key`, named `name`, has saved
// copies; the caller holds their lock.
Decision<void> refuse_if_copies(const std::string& key, const std::string& name);
// Removes the entry with `key` and deletes its saved copies; the caller holds
// the lock of the saved copies, not the registry lock.
Decision<void> forget_entry(Daemon& daemon, const std::string& key, const std::string& name);

}  // namespace volimod
