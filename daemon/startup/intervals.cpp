/*
 * Reads, edits and writes the per-user save intervals, held in a map keyed by decimal user ID.
 * Parsing skips keys that are not canonical user IDs and values that no request could set, and
 * drops the default. The text written back therefore holds only allowed, non-default choices.
 * load_intervals records that text so that an unchanged write is skipped.
 */
#include "daemon/startup/intervals.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"

namespace volimod {

namespace {

bool is_user_id(std::string_view text) {
    // Canonical decimal only: 1 to 10 digits, at most 4294967295, and no leading zero except in
    // "0" itself, so "007" is refused.
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= UINT32_MAX && (text.size() == 1 || text[0] != '0');
}

}  // namespace

bool allowed_save_minutes(uint32_t minutes) {
    return minutes == 0 || minutes == 5 || minutes == 10 || minutes == 30;
}

uint32_t save_minutes_of(const Intervals& intervals, uint32_t uid) {
    auto it = intervals.find(std::to_string(uid));
    return it == intervals.end() ? kDefaultSaveMinutes : it->second;
}

Intervals with_save_minutes(Intervals intervals, uint32_t uid, uint32_t minutes) {
    if (minutes == kDefaultSaveMinutes)
        intervals.erase(std::to_string(uid));
    else
        intervals[std::to_string(uid)] = minutes;
    return intervals;
}

std::string intervals_text(const Intervals& intervals) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [uid, minutes] : intervals) object[uid] = minutes;
    return object.dump(2);
}

std::optional<Intervals> parse_intervals(std::string_view text) {
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    Intervals intervals;
    for (const auto& [uid, minutes] : json.items()) {
        // Other keys (a later version's, or added by hand) are no user's interval.
        if (!is_user_id(uid)) continue;
        // Unlike a skipped key, a value under a user key that is not an unsigned number rejects
        // the whole file.
        if (!minutes.is_number_unsigned()) return std::nullopt;
        auto value = minutes.get<uint64_t>();
        // A value no request could have set is not kept.
        if (value > UINT32_MAX || !allowed_save_minutes(static_cast<uint32_t>(value))) continue;
        if (value != kDefaultSaveMinutes) intervals[uid] = static_cast<uint32_t>(value);
    }
    return intervals;
}

Intervals load_intervals(StateFile& file) {
    Intervals intervals;
    base::load_state_file(file.path(), [&](std::string_view text) {
        auto parsed = parse_intervals(text);
        if (!parsed) return false;
        intervals = std::move(*parsed);
        return true;
    });
    file.loaded(intervals_text(intervals));
    return intervals;
}

}  // namespace volimod
