// The desktop app's preferences, "settings.json" in the settings folder: a
// JSON object whose members belong to the app. Export and import look into
// two of them only: "window", which fits one screen and stays behind, and
// "diskOrder", the app's order of disks, which names disks by key or mount
// point here and by name in an archive.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "protocol/records.h"

namespace user {

std::string preferences_path();  // settings folder + "settings.json"

// The file as JSON; null when it is missing, unreadable or no JSON.
nlohmann::json read_preferences();

// Replaces the file whole. Failure: the system's text.
base::Result<void> write_preferences(const nlohmann::json& preferences);

// As exported: "window" taken out, and each "diskOrder" element that is the
// key or the mount point of one of the caller's disks, else of one of the
// caller's startup disks, replaced by that disk's name; other elements go.
// Anything but an object is kept as it is.
nlohmann::json exported_preferences(nlohmann::json preferences, const protocol::Status& status);

// As imported: each "diskOrder" element that names one of the caller's own
// disks, else one of the caller's startup disks (ASCII letter case aside),
// replaced by that disk's key, or its mount point when it has none; other
// elements go.
nlohmann::json imported_preferences(nlohmann::json preferences, const protocol::Status& status);

// `current` with every member of `imported` set into it, when `current` is
// an object; otherwise `imported` alone.
nlohmann::json merged_preferences(nlohmann::json current, const nlohmann::json& imported);

}  // namespace user
