// The result of a step of a request: it goes on with a value or ends in a
// refusal that the answer carries to the caller.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "protocol/problem.h"

namespace volimod {

// A step of a request either goes on with a value or ends in a refusal.
template <class T>
using Decision = std::expected<T, protocol::Problem>;

inline std::unexpected<protocol::Problem> refuse(protocol::Problem problem) {
    return std::unexpected(std::move(problem));
}
inline std::unexpected<protocol::Problem> refuse_failed(std::string reason) {
    return std::unexpected(protocol::Problem{protocol::problem::Failed{std::move(reason)}});
}

}  // namespace volimod
