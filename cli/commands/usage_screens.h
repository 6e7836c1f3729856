// The screens of `history`, `top` and `space`, apart from the asking and the
// reading, so that what they show can be checked without a daemon or a disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/answer.h"
#include "protocol/records.h"

namespace cli {

// ---------------------------------------------------------------- history

// The summary line and, when there are disk summaries, the table below it;
// the "No history yet" line when there are no samples.
std::string history_screen(const protocol::answer::History& history, uint32_t hours);
// {"samples": [...], "disks": [...]}.
nlohmann::ordered_json history_json(const protocol::answer::History& history);

// ---------------------------------------------------------------- top

// How a disk's used bytes moved over `seconds`: "-" when it was not there
// before, "0 B/s" when nothing changed, else "+{rate}" or "-{rate}".
std::string change_text(std::optional<uint64_t> used_before, uint64_t used_now, double seconds);
// The table of the disks in `now` with their change since `before`, and the
// line of the disk count and memory.
std::string top_screen(const protocol::Status& before, const protocol::Status& now, double seconds);

// ---------------------------------------------------------------- space

struct SpaceEntry {
    std::string name;
    uint64_t size = 0;
    bool is_folder = false;

    bool operator==(const SpaceEntry&) const = default;
};

// The largest first; equal sizes by name in byte order, smallest first.
void sort_space_entries(std::vector<SpaceEntry>& entries);
// The folder below the disk's mount point that `space` looks into, as a
// path relative to the mount point: the folder with its leading "/" removed
// (empty for the mount point itself).
std::string space_relative(const std::optional<std::string>& folder);
// The same joined to the mount point, as messages name it.
std::string space_folder_text(const std::string& mount_point, const std::optional<std::string>& folder);
// The table of the first `count` entries (sorted already) and, when more
// are left, "... and {} more".
std::string space_screen(const std::vector<SpaceEntry>& entries, uint64_t count);
nlohmann::ordered_json space_json(const std::vector<SpaceEntry>& entries, uint64_t count);

}  // namespace cli
