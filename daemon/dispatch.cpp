/*
 * Turns one decoded request into one answer. std::visit picks the answer_to overload for the
 * request's alternative; each overload calls its operation with the daemon and the caller's user
 * id, then wraps a success as that request's answer kind, or an error as a Refused answer.
 * std::visit needs an overload for every alternative of protocol::Request, so a new request kind
 * does not compile until it has an entry here. Exceptions stop in dispatch, so the caller always
 * gets an answer.
 */
#include "daemon/dispatch.h"

#include <exception>

#include "daemon/eject.h"
#include "daemon/make.h"
#include "daemon/status.h"

namespace daemon {

namespace {

using protocol::Answer;
namespace request = protocol::request;

// Every refusal goes through here, so each kind of problem reaches the caller the same way: as the
// Problem inside a Refused answer.
Answer refused(protocol::Problem problem) { return protocol::answer::Refused{std::move(problem)}; }

Answer not_served() { return refused(protocol::problem::Failed{"this request is not served yet"}); }

// One entry per request kind; each is replaced by its operation as it lands.
Answer answer_to(Daemon& d, uint32_t caller, const request::Status&) {
    return protocol::answer::Status{build_status(d, caller)};
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Create& r) {
    // make_disk's error is already a protocol Problem, so it is moved into the refusal unchanged.
    auto disk = make_disk(d, r, caller);
    if (!disk) return refused(std::move(disk.error()));
    return protocol::answer::Disk{std::move(*disk)};
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Eject& r) {
    // On success the eject has nothing to report, so the answer is a bare Done.
    auto done = eject_disk(d, r, caller, true);
    if (!done) return refused(std::move(done.error()));
    return protocol::answer::Done{};
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Erase& r) {
    auto disk = erase_disk(d, r, caller);
    if (!disk) return refused(std::move(disk.error()));
    return protocol::answer::Disk{std::move(*disk)};
}
Answer answer_to(Daemon&, uint32_t, const request::MakeFolders&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::Resize&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::Configure&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::ConfigureIfNoCopies&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::StartupAdd&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::StartupRemove&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::StartupRemoveIfNoCopies&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::StartupRemoveIfIdle&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::StartupCreate&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::History&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::Save&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::Copies&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::RestoreCopy&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::KeepCurrent&) { return not_served(); }
Answer answer_to(Daemon&, uint32_t, const request::SaveInterval&) { return not_served(); }

}  // namespace

// Each call gets its own answer, and nothing here holds state between calls; any locking belongs
// to the operations.
protocol::Answer dispatch(Daemon& daemon, uint32_t caller, const protocol::Request& request) {
    // An operation that throws after all (out of memory, a library's
    // exception) still answers, as an unexpected failure.
    try {
        // The generic lambda is instantiated once per alternative, so overload resolution on the
        // alternative's type picks the answer_to overload at compile time.
        return std::visit([&](const auto& kind) { return answer_to(daemon, caller, kind); }, request);
    } catch (const std::exception& e) {
        // Only exceptions derived from std::exception are caught; their what() text becomes the
        // Failed message. Any other thrown type still leaves dispatch.
        return refused(protocol::problem::Failed{e.what()});
    }
}

}  // namespace daemon
