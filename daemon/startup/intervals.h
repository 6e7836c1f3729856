// Each user's save interval and its file, "save-intervals.json": a JSON
// object from a user ID in decimal to minutes. 10 minutes is the default and
// is never stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/startup/entries.h"

namespace volimod {

inline constexpr uint32_t kDefaultSaveMinutes = 10;

// Keyed by the user ID's decimal text, so that the map's order is the
// file's byte order ("1000" before "999").
using Intervals = std::map<std::string, uint32_t>;

bool allowed_save_minutes(uint32_t minutes);
uint32_t save_minutes_of(const Intervals& intervals, uint32_t uid);
// The intervals with `uid` set to `minutes` (removed for the default).
Intervals with_save_minutes(Intervals intervals, uint32_t uid, uint32_t minutes);

std::string intervals_text(const Intervals& intervals);
std::optional<Intervals> parse_intervals(std::string_view text);
Intervals load_intervals(StateFile& file);

}  // namespace volimod
