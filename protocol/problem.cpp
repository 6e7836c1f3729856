// Problem codes, their JSON fields and the sentences users read.
#include <array>
#include <concepts>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "protocol/fields.h"

namespace protocol {

namespace {

using namespace problem;

// Wire codes, looked up by the position of a Problem alternative, so their order must match the
// alternatives of Problem one for one. code_of reads this array with problem.index(), and
// read_json turns a code back into an index. For example, "busy" sits at index 20, and
// problem::Busy is alternative 20. Moving one entry here without moving the matching alternative
// would send the wrong code without any error.
constexpr std::array<std::string_view, 39> kCodes = {
    "version", "bad-request", "name-empty", "name-too-long", "name-invalid", "name-taken",
    "too-small", "too-large", "no-memory", "folder-invalid", "folder-missing", "folder-not-empty",
    "folder-not-yours", "folder-mounted", "folder-not-local", "too-many-folders",
    "folder-to-make-invalid", "no-disk", "ambiguous", "not-yours", "busy", "mounts-inside",
    "too-many-disks", "below-used", "no-startup-disk", "startup-disk-there", "being-made",
    "named-as-folder", "seed-invalid", "keep-needs-startup", "not-kept", "copies-on-hold",
    "no-copy", "too-many-copies", "not-saved", "startup-disk-kept", "has-copies",
    "save-interval", "failed"};
// The assertion compares only the counts. If two entries are swapped, or two alternatives are
// swapped, this still compiles.
static_assert(kCodes.size() == std::variant_size_v<Problem>);

// Each problem's fields in writing order, walked by the writer and the
// reader alike: f(key, member) for a required field, f(key, member, false)
// for one written only when not empty.
template <class P, class T>
concept Is = std::same_as<std::remove_const_t<P>, T>;

// Problems with no fields take this overload, so the writer adds nothing beyond "problem" and the
// reader reads nothing more. P is const when put_fields calls walk and non-const when read_json
// calls it, which is why Is removes const. A type with fields but no overload below matches no
// walk at all, and both std::visit calls then fail to compile.
template <class P, class F> requires std::is_empty_v<P> void walk(P&, F&&) {}
// The daemon's own protocol version goes on the wire, so the other side can name it in the
// message.
template <Is<Version> P, class F> void walk(P& p, F&& f) { f("daemon", p.daemon); }
template <Is<NameTooLong> P, class F> void walk(P& p, F&& f) { f("max", p.max); }
template <Is<NameTaken> P, class F> void walk(P& p, F&& f) { f("name", p.name); }
template <Is<TooSmall> P, class F> void walk(P& p, F&& f) { f("min", p.min); }
template <Is<TooLarge> P, class F> void walk(P& p, F&& f) { f("max", p.max); }
template <Is<NoMemory> P, class F> void walk(P& p, F&& f) { f("left", p.left); }
template <Is<TooManyFolders> P, class F> void walk(P& p, F&& f) { f("max", p.max); }
template <Is<FolderToMakeInvalid> P, class F> void walk(P& p, F&& f) { f("folder", p.folder); }
template <Is<NoDisk> P, class F> void walk(P& p, F&& f) { f("disk", p.disk); }
template <Is<Ambiguous> P, class F> void walk(P& p, F&& f) { f("disk", p.disk); }
// "programs" is always written, even as an empty array. "files" is passed false, so it is written
// only when not empty and read with want. The message never shows the files.
template <Is<Busy> P, class F> void walk(P& p, F&& f) { f("programs", p.programs); f("files", p.files, false); }
template <Is<TooManyDisks> P, class F> void walk(P& p, F&& f) { f("max", p.max); }
template <Is<BelowUsed> P, class F> void walk(P& p, F&& f) { f("used", p.used); }
template <Is<NoStartupDisk> P, class F> void walk(P& p, F&& f) { f("name", p.name); }
template <Is<StartupDiskThere> P, class F> void walk(P& p, F&& f) { f("name", p.name); }
template <Is<BeingMade> P, class F> void walk(P& p, F&& f) { f("name", p.name); }
template <Is<SeedInvalid> P, class F> void walk(P& p, F&& f) { f("reason", p.reason); }
template <Is<NotKept> P, class F> void walk(P& p, F&& f) { f("name", p.name); }
template <Is<CopiesOnHold> P, class F> void walk(P& p, F&& f) { f("name", p.name); }
template <Is<NoCopy> P, class F> void walk(P& p, F&& f) { f("number", p.number); }
template <Is<TooManyCopies> P, class F> void walk(P& p, F&& f) { f("max", p.max); }
// Both fields are required, and they are written in this order: name first, then reason.
template <Is<NotSaved> P, class F> void walk(P& p, F&& f) { f("name", p.name); f("reason", p.reason); }
template <Is<StartupDiskKept> P, class F> void walk(P& p, F&& f) { f("name", p.name); }
template <Is<HasCopies> P, class F> void walk(P& p, F&& f) { f("name", p.name); }
template <Is<SaveInterval> P, class F> void walk(P& p, F&& f) { f("minutes", p.minutes); }
template <Is<Failed> P, class F> void walk(P& p, F&& f) { f("reason", p.reason); }

// This compares the daemon's version with this program's kVersion. For example, daemon 2 against
// this program's 1 gives "the daemon speaks version 2 of the protocol, this program 1: ...".
std::string message(const Version& p) {
    return fmt::format("the daemon speaks version {} of the protocol, this program {}: install both again", p.daemon,
                       kVersion);
}
std::string message(const BadRequest&) { return "the daemon did not understand the request"; }
std::string message(const NameEmpty&) { return "the name is empty"; }
std::string message(const NameTooLong& p) { return fmt::format("the name is longer than {} characters", p.max); }
std::string message(const NameInvalid&) { return "a name cannot have \"/\" or control characters, or be \".\" or \"..\""; }
std::string message(const NameTaken& p) { return fmt::format("\"{}\" is taken", p.name); }
// The byte counts in TooSmall, TooLarge, NoMemory and BelowUsed are shown through size_text, not
// as raw numbers.
std::string message(const TooSmall& p) { return fmt::format("a disk is at least {}", size_text(p.min)); }
std::string message(const TooLarge& p) {
    return fmt::format("a disk cannot be larger than the memory, {}", size_text(p.max));
}
std::string message(const NoMemory& p) {
    return fmt::format("the disks together cannot be larger than the memory: {} is left", size_text(p.left));
}
std::string message(const FolderInvalid&) { return "the folder must be a full path without links"; }
std::string message(const FolderMissing&) { return "there is no such folder"; }
std::string message(const FolderNotEmpty&) { return "the folder is not empty"; }
std::string message(const FolderNotYours&) { return "the folder is not yours"; }
std::string message(const FolderMounted&) { return "something is mounted at the folder already"; }
std::string message(const FolderNotLocal&) {
    return "the folder is on a FUSE file system, which the daemon does not enter";
}
std::string message(const TooManyFolders& p) { return fmt::format("a disk makes {} folders at most", p.max); }
std::string message(const FolderToMakeInvalid& p) {
    return fmt::format("\"{}\" is no folder below the disk's root", p.folder);
}
std::string message(const NoDisk& p) { return fmt::format("there is no RAM disk \"{}\"", p.disk); }
std::string message(const Ambiguous& p) {
    return fmt::format("more than one RAM disk is \"{}\": give its ID or folder", p.disk);
}
std::string message(const NotYours&) { return "the disk is another user's"; }
std::string message(const Busy& p) {
    // fmt::join lists the program names with ", " between them. For example, {"vim", "bash"} gives
    // "(vim, bash)".
    return fmt::format("programs have files open on it ({}): close them, or eject it with --force",
                       fmt::join(p.programs, ", "));
}
std::string message(const MountsInside&) {
    return "disks or drives are mounted in folders on it: eject them first";
}
std::string message(const TooManyDisks& p) {
    // The same p.max fills both places, so the daemon sends one limit for ordinary disks and
    // startup disks alike.
    return fmt::format("a user has {} disks at most, and {} startup disks", p.max, p.max);
}
std::string message(const BelowUsed& p) { return fmt::format("its files take {}", size_text(p.used)); }
std::string message(const NoStartupDisk& p) { return fmt::format("\"{}\" is no startup disk of yours", p.name); }
std::string message(const StartupDiskThere& p) { return fmt::format("{} is there already", p.name); }
std::string message(const BeingMade& p) { return fmt::format("{} is being made now", p.name); }
std::string message(const NamedAsFolder&) {
    return "a disk at a folder of yours is named as the folder, and keeps its name";
}
std::string message(const SeedInvalid& p) { return fmt::format("the folder to copy onto the disk: {}", p.reason); }
std::string message(const KeepNeedsStartup&) { return "only a disk made again at startup keeps its files"; }
std::string message(const NotKept& p) { return fmt::format("\"{}\" does not keep its files", p.name); }
std::string message(const CopiesOnHold& p) {
    return fmt::format(
        "the saved copies of \"{}\" could not be brought back: bring one back, or let the files on it now count, "
        "first",
        p.name);
}
std::string message(const NoCopy& p) { return fmt::format("there is no copy {}", p.number); }
std::string message(const TooManyCopies& p) { return fmt::format("at most {} earlier copies are kept", p.max); }
std::string message(const NotSaved& p) { return fmt::format("\"{}\" stays: {}", p.name, p.reason); }
std::string message(const StartupDiskKept& p) {
    return fmt::format(
        "\"{}\" is a startup disk that keeps its files: make it again with its files (startup create), or stop "
        "making it at startup first (startup remove)",
        p.name);
}
std::string message(const HasCopies& p) { return fmt::format("\"{}\" has saved copies, which go with it", p.name); }
std::string message(const SaveInterval& p) { return fmt::format("files are not saved every {} minutes", p.minutes); }
// The daemon's reason is shown as it is, with nothing added. An empty reason gives an empty
// message.
std::string message(const Failed& p) { return p.reason; }

}  // namespace

// The alternative's position picks the code. For example, NoDisk is alternative 17 and gives
// "no-disk".
std::string_view code_of(const Problem& problem) { return kCodes[problem.index()]; }

std::string message_of(const Problem& problem) {
    // The generic lambda picks the message overload for the alternative held. Every alternative
    // needs one, or this fails to compile.
    return std::visit([](const auto& p) { return message(p); }, problem);
}

void put_fields(Out& out, const Problem& problem) {
    // The code is written before the problem's own fields. read_json reads it first too, to know
    // which fields follow.
    out["problem"] = std::string(code_of(problem));
    std::visit(
        [&](const auto& p) {
            // walk calls f with two arguments for a required field, so always defaults to true.
            // Only an optional field whose type has empty() can be left out, and the if constexpr
            // drops the check for numbers. For example, Busy{{}, {}} writes "programs": [] but no
            // "files".
            walk(p, [&](const char* key, const auto& value, bool always = true) {
                if constexpr (requires { value.empty(); }) {
                    if (!always && value.empty()) return;
                }
                // A field of a type without empty() is always written, whatever its value.
                out[key] = value;
            });
        },
        problem);
}

// The code picks an alternative, which is built with its default values. Then walk reads each of
// its fields by key into it.
ReadResult read_json(const Json& json, Problem& out) {
    std::string code;
    Fields fields(json);
    // A missing or non-text "problem" stops here with that error. Nothing is written to out in
    // that case.
    TRY(fields.need("problem", code).result());
    auto index = index_of(kCodes, code);
    // An unknown code is an error. It is not turned into Failed, so a code this program does not
    // know fails the whole read.
    if (!index) return std::unexpected(fmt::format("\"{}\" is no problem this program knows", code));
    // alternative_at builds the alternative at that index with its default values. A field read
    // with want that is absent therefore keeps its default, for example an empty Busy::files.
    out = alternative_at<Problem>(*index);
    std::visit(
        [&](auto& p) {
            walk(p, [&](const char* key, auto& value, bool required = true) {
                // The result of need or want is dropped here. The outcome is checked only through
                // fields.result() once every field has been read.
                required ? fields.need(key, value) : fields.want(key, value);
            });
        },
        out);
    return fields.result();
}

}  // namespace protocol
