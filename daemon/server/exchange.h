// The daemon's side of one exchange: one request read whole within 10
// seconds of the accept, one answer written back.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "base/error.h"
#include "protocol/answer.h"
#include "protocol/problem.h"
#include "protocol/request.h"

namespace volimod {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr size_t kLargestRequest = 65536;
inline constexpr std::chrono::seconds kRequestTime{10};
inline constexpr std::chrono::seconds kAnswerSendTime{10};

// Reads until the client shuts down its write side, stopping one byte past
// the largest request. Fails when the deadline passes, when the request is
// too long ("the message is too long") or empty ("it ended without a word").
base::Result<std::string> read_request_bytes(int connection, Deadline deadline);

// The request, or the refusal it gets without being dispatched.
std::expected<protocol::Request, protocol::Problem> receive_request(int connection, Deadline deadline);

// A client that went away is not told: the failure is dropped.
void send_answer(int connection, const protocol::Answer& answer);

}  // namespace volimod
