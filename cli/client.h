// The daemon client: one connection, one request, one answer. Every way the
// exchange can fail becomes one of three failures the user reads.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "protocol/answer.h"
#include "protocol/problem.h"
#include "protocol/records.h"
#include "protocol/request.h"

namespace cli {

inline constexpr const char* kDaemonSocket = "/run/volimo/volimo.sock";

struct [[nodiscard]] ConnectError {
    enum class Kind {
        not_running,  // no socket file, or nobody listens on it
        no_answer,    // any other failure to connect, send or receive
        unreadable,   // the bytes that came back are no answer of this protocol
    };
    Kind kind = Kind::no_answer;
    std::string detail;  // what went wrong, for no_answer and unreadable

    std::string message() const;
};

// How long the answer may keep silent: the slow kinds make or remove disks
// or save their files, which can take many minutes.
std::chrono::seconds receive_timeout(const protocol::Request& request);

// Whether the daemon answers `request` with this kind of answer (a refusal
// can answer anything).
bool can_answer(const protocol::Request& request, const protocol::Answer& answer);

// The answer, of any kind, a refusal included.
std::expected<protocol::Answer, ConnectError> ask(const protocol::Request& request);
// The same through another socket; tests use it with their own listeners.
std::expected<protocol::Answer, ConnectError> ask_at(const std::string& socket, const protocol::Request& request);

// A refusal becomes a failure with the problem's message, a ConnectError one
// with its message, and an answer of a kind the request cannot get the
// unreadable failure.
base::Result<protocol::Answer> ask_expecting(const protocol::Request& request);
base::Result<protocol::Answer> ask_expecting_at(const std::string& socket, const protocol::Request& request);

// As ask_expecting, with the progress line "{label}…" on standard error
// while the request runs (only when standard error has colour).
base::Result<protocol::Answer> ask_with_progress(const protocol::Request& request, std::string label);
base::Result<protocol::Answer> ask_with_progress_at(const std::string& socket, const protocol::Request& request,
                                                    std::string label);

// The one answer kind `T` (answer::Disk, answer::Done, ...) out of an answer
// that ask_expecting let through.
template <class T>
base::Result<T> answer_as(base::Result<protocol::Answer> answer) {
    if (!answer) return std::unexpected(std::move(answer).error());
    if (T* value = std::get_if<T>(&*answer)) return std::move(*value);
    return std::unexpected(base::Error{ConnectError{ConnectError::Kind::unreadable, {}}.message()});
}

base::Result<protocol::Status> ask_status();

// A disk as the daemon would resolve the reference for the caller: an ID,
// the folder it is at, or its name (the caller's own disks first). No match
// is the problem "no-disk", several "ambiguous".
std::expected<size_t, protocol::Problem> resolve_disk(const protocol::Status& status, std::string_view reference);

struct FoundDisk {
    protocol::Status status;
    protocol::Disk disk;
};
// Asks for the status and resolves the reference in it.
base::Result<FoundDisk> find_status_disk(std::string_view reference);

}  // namespace cli
