// The daemon's answers, one struct per kind, in the order of the union's
// alternatives; "refused" carries a Problem.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/problem.h"
#include "protocol/records.h"
#include "protocol/request.h"

namespace protocol {

namespace answer {
struct Status { protocol::Status status; bool operator==(const Status&) const = default; };
struct Disk { protocol::Disk disk; bool operator==(const Disk&) const = default; };
struct History { std::vector<UsageSample> samples; std::vector<DiskSummary> disks; bool operator==(const History&) const = default; };
struct Copies {
    std::vector<SavedCopy> copies;
    bool on_hold = false;
    // Why they are on hold, when the daemon knows (holds from before it kept
    // the reason have none).
    std::optional<HoldReason> hold_reason;
    bool operator==(const Copies&) const = default;
};
struct Done { bool operator==(const Done&) const = default; };
struct Refused { Problem problem; bool operator==(const Refused&) const = default; };
}  // namespace answer

using Answer = std::variant<answer::Status, answer::Disk, answer::History, answer::Copies,
                            answer::Done, answer::Refused>;

std::string_view kind_of(const Answer& answer);

// The whole envelope, compact: {"version":1,"answer":...,fields in order}.
std::string write_answer(const Answer& answer);

// Why an answer could not be read.
enum class AnswerError { not_understood };

// The command-line program's reading of an answer's bytes: valid JSON, an
// object carrying "version" (its value not compared), a known kind with its
// required fields of the right types. Whether the request can get this kind
// is the daemon client's question.
std::expected<Answer, AnswerError> read_answer(std::string_view bytes);

}  // namespace protocol
