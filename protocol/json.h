// The JSON form of each protocol record, by the same rules on the wire and in
// the files that store them ("startup.json", templates, --json output):
// fields in declared order, optional ones left out when absent or empty.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/records.h"

namespace protocol {

nlohmann::ordered_json disk_spec_to_json(const DiskSpec& spec);
std::expected<DiskSpec, std::string> disk_spec_from_json(const nlohmann::json& json);

nlohmann::ordered_json to_json(const DiskSpec& spec);
nlohmann::ordered_json to_json(const DiskChange& change);
nlohmann::ordered_json to_json(const Memory& memory);
nlohmann::ordered_json to_json(const Kept& kept);
nlohmann::ordered_json to_json(const Disk& disk);
nlohmann::ordered_json to_json(const StartupDisk& startup);
nlohmann::ordered_json to_json(const SavedCopy& copy);
nlohmann::ordered_json to_json(const HoldReason& hold);
nlohmann::ordered_json to_json(const UsageSample& sample);
nlohmann::ordered_json to_json(const DiskSummary& summary);
nlohmann::ordered_json to_json(const Status& status);

// Reading a record back: a missing required field or a value of the wrong
// type fails with a short sentence naming the field; unknown keys are
// ignored. The value read is complete only on success.
using ReadResult = std::expected<void, std::string>;
ReadResult read_json(const nlohmann::json& json, DiskSpec& out);
ReadResult read_json(const nlohmann::json& json, DiskChange& out);
ReadResult read_json(const nlohmann::json& json, Memory& out);
ReadResult read_json(const nlohmann::json& json, Kept& out);
ReadResult read_json(const nlohmann::json& json, Disk& out);
ReadResult read_json(const nlohmann::json& json, StartupDisk& out);
ReadResult read_json(const nlohmann::json& json, SavedCopy& out);
ReadResult read_json(const nlohmann::json& json, HoldReason& out);
ReadResult read_json(const nlohmann::json& json, UsageSample& out);
ReadResult read_json(const nlohmann::json& json, DiskSummary& out);
ReadResult read_json(const nlohmann::json& json, Status& out);

// Compact text with invalid UTF-8 replaced (names from the mount table or a
// disk need not be valid UTF-8), so writing never fails.
std::string compact_text(const nlohmann::ordered_json& json);

}  // namespace protocol
