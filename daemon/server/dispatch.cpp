/*
 * Turns each decoded request into an answer. dispatch visits the request variant, and overload
 * resolution picks the answer_to that matches its kind. Each answer_to calls one operation and
 * maps a failed result to Refused with its problem, and a successful one to Disk, Done, Status, or
 * the answer the operation built itself. Exceptions thrown on the way are caught in dispatch and
 * turned into a failure answer.
 */
#include "daemon/server/dispatch.h"

#include <exception>

#include "daemon/disks/make.h"
#include "daemon/history/history.h"
#include "daemon/kept/bring_back.h"
#include "daemon/kept/save.h"
#include "daemon/requests/change.h"
#include "daemon/requests/create.h"
#include "daemon/requests/eject.h"
#include "daemon/requests/restore_copy.h"
#include "daemon/requests/startup_making.h"
#include "daemon/requests/startup_remove.h"
#include "daemon/server/status.h"
#include "daemon/startup/startup_disks.h"

namespace volimod {

namespace {

using protocol::Answer;
namespace request = protocol::request;

Answer refused(protocol::Problem problem) { return protocol::answer::Refused{std::move(problem)}; }

// The answers of the startup disks' and the changing requests.
Answer disk_answer(Decision<protocol::Disk> disk) {
    // The problem is moved out of the failed Decision so it is carried unchanged in the refusal.
    if (!disk) return refused(std::move(disk.error()));
    return protocol::answer::Disk{std::move(*disk)};
}
Answer done_answer(Decision<void> done) {
    if (!done) return refused(std::move(done.error()));
    return protocol::answer::Done{};
}

// One entry per request kind: each hands the request to its operation and
// turns the outcome into the answer.
Answer answer_to(Daemon& d, uint32_t caller, const request::Status&) {
    auto status = build_status(d, caller);
    if (!status) return refused(std::move(status.error()));
    return protocol::answer::Status{std::move(*status)};
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Create& r) {
    auto disk = create_disk(d, r, caller);
    if (!disk) return refused(std::move(disk.error()));
    return protocol::answer::Disk{std::move(*disk)};
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Eject& r) {
    // A user's eject saves the disk's kept files before ejecting.
    auto done = eject_disk(d, r, caller, BeforeEject::save_kept_files);
    if (!done) return refused(std::move(done.error()));
    return protocol::answer::Done{};
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Erase& r) {
    auto disk = erase_disk(d, r, caller);
    if (!disk) return refused(std::move(disk.error()));
    // Only the erased disk passes through with_startup before it is sent; the other disk answers
    // use the operation's disk as it is.
    return protocol::answer::Disk{with_startup(d, std::move(*disk))};
}
Answer answer_to(Daemon& d, uint32_t caller, const request::MakeFolders& r) {
    return disk_answer(make_folders_now(d, r, caller));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Resize& r) { return disk_answer(resize_disk(d, r, caller)); }
Answer answer_to(Daemon& d, uint32_t caller, const request::Configure& r) {
    // IfCopies::go_on applies the change whatever saved copies exist; the "if no copies" form
    // below refuses instead.
    return disk_answer(configure_disk(d, r.disk, r.change, r.key, caller, IfCopies::go_on));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::ConfigureIfNoCopies& r) {
    return disk_answer(configure_disk(d, r.disk, r.change, r.key, caller, IfCopies::refuse));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::StartupAdd& r) {
    return disk_answer(add_startup(d, r, caller));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::StartupRemove& r) {
    // The same pair holds for removing an entry: go_on removes it and its copies, while refuse
    // stops while any copy exists.
    return done_answer(remove_startup(d, r.disk, r.key, caller, IfCopies::go_on));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::StartupRemoveIfNoCopies& r) {
    return done_answer(remove_startup(d, r.disk, r.key, caller, IfCopies::refuse));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::StartupRemoveIfIdle& r) {
    return done_answer(remove_startup_if_idle(d, r, caller));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::StartupCreate& r) {
    return disk_answer(create_from_startup(d, r, caller));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::History& r) {
    // The history operation builds its own Answer, so no refusal mapping happens here.
    return usage_history_for(d, caller, r.hours);
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Save& r) {
    return disk_answer(save_request(d, caller, r.disk));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::Copies& r) {
    auto copies = copies_request(d, caller, r.disk);
    if (!copies) return refused(std::move(copies.error()));
    // A successful copies request is already an Answer and is returned as it is.
    return std::move(*copies);
}
Answer answer_to(Daemon& d, uint32_t caller, const request::RestoreCopy& r) {
    return disk_answer(restore_copy(d, r, caller));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::KeepCurrent& r) {
    // Keeping the current files and setting the save interval report only success or a problem, so
    // both answer Done.
    return done_answer(keep_current(d, caller, r));
}
Answer answer_to(Daemon& d, uint32_t caller, const request::SaveInterval& r) {
    return done_answer(set_save_interval(d, caller, r.minutes));
}

}  // namespace

protocol::Answer dispatch(Daemon& daemon, uint32_t caller, const protocol::Request& request) {
    // An operation that throws after all (out of memory, a library's
    // exception) still answers, as an unexpected failure.
    try {
        // The generic lambda needs an answer_to overload for every alternative of the Request
        // variant, or the call does not compile.
        return std::visit([&](const auto& kind) { return answer_to(daemon, caller, kind); }, request);
    } catch (const std::exception& e) {
        // The exception's text becomes the Failed problem sent to the client.
        return refused(protocol::problem::Failed{e.what()});
    }
}

}  // namespace volimod
