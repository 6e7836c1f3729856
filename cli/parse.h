// Turns the words of the command line into one Command. Pure: no I/O, no
// daemon; every mistake is a UsageError whose message the entry prints.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

struct [[nodiscard]] UsageError {
    std::string message;
    bool operator==(const UsageError&) const = default;
};

// Why a size text was refused.
struct [[nodiscard]] SizeError {
    enum class Kind { empty, not_a_number, unknown_unit, not_positive, too_large };
    Kind kind = Kind::empty;
    std::string unit;  // the unit as typed, for unknown_unit

    std::string message() const;
    bool operator==(const SizeError&) const = default;
};

// The arguments after the program's name.
std::expected<Command, UsageError> parse(const std::vector<std::string>& args);

// The command word after its aliases ("ls" is "list"); any other word as it is.
std::string_view command_word(std::string_view word);

// "2G", "1,5 gb", "512k", "1536" (a number alone is megabytes): bytes.
std::expected<uint64_t, SizeError> parse_size(std::string_view text);

// An unsigned decimal with an optional leading "+" and nothing else, at most
// `max`; nothing when it is anything else or larger.
std::optional<uint64_t> parse_count(std::string_view text, uint64_t max = UINT64_MAX);

}  // namespace cli
