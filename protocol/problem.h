// Why the daemon refused a request: 39 codes, each with the few values its
// message needs, in the order of the union's alternatives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace protocol {

namespace problem {
// The defaulted == compares every member in order. Problem's std::variant == then holds when both
// hold the same alternative with equal fields. The #undef below keeps the macro out of every file
// that includes this header.
#define VOLIMO_EQ(T) bool operator==(const T&) const = default
// daemon is the protocol version of the daemon that refused. read_request fills it with this
// program's kVersion.
struct Version { uint32_t daemon = 0; VOLIMO_EQ(Version); };
struct BadRequest { VOLIMO_EQ(BadRequest); };
struct NameEmpty { VOLIMO_EQ(NameEmpty); };
// max is the longest name allowed, in characters, as the message shows it.
struct NameTooLong { uint64_t max = 0; VOLIMO_EQ(NameTooLong); };
struct NameInvalid { VOLIMO_EQ(NameInvalid); };
struct NameTaken { std::string name; VOLIMO_EQ(NameTaken); };
// min is a size in bytes, shown through size_text. TooLarge::max, NoMemory::left and
// BelowUsed::used are also bytes.
struct TooSmall { uint64_t min = 0; VOLIMO_EQ(TooSmall); };
struct TooLarge { uint64_t max = 0; VOLIMO_EQ(TooLarge); };
// left is how many bytes of memory remain for further disks.
struct NoMemory { uint64_t left = 0; VOLIMO_EQ(NoMemory); };
struct FolderInvalid { VOLIMO_EQ(FolderInvalid); };
struct FolderMissing { VOLIMO_EQ(FolderMissing); };
struct FolderNotEmpty { VOLIMO_EQ(FolderNotEmpty); };
struct FolderNotYours { VOLIMO_EQ(FolderNotYours); };
struct FolderMounted { VOLIMO_EQ(FolderMounted); };
struct FolderNotLocal { VOLIMO_EQ(FolderNotLocal); };
// max is the most folders a single disk makes.
struct TooManyFolders { uint64_t max = 0; VOLIMO_EQ(TooManyFolders); };
struct FolderToMakeInvalid { std::string folder; VOLIMO_EQ(FolderToMakeInvalid); };
struct NoDisk { std::string disk; VOLIMO_EQ(NoDisk); };
struct Ambiguous { std::string disk; VOLIMO_EQ(Ambiguous); };
struct NotYours { VOLIMO_EQ(NotYours); };
// programs is always on the wire. files is written only when not empty, and it never appears in
// the message.
struct Busy { std::vector<std::string> programs; std::vector<std::string> files; VOLIMO_EQ(Busy); };
struct MountsInside { VOLIMO_EQ(MountsInside); };
struct TooManyDisks { uint64_t max = 0; VOLIMO_EQ(TooManyDisks); };
struct BelowUsed { uint64_t used = 0; VOLIMO_EQ(BelowUsed); };
struct NoStartupDisk { std::string name; VOLIMO_EQ(NoStartupDisk); };
struct StartupDiskThere { std::string name; VOLIMO_EQ(StartupDiskThere); };
struct BeingMade { std::string name; VOLIMO_EQ(BeingMade); };
struct NamedAsFolder { VOLIMO_EQ(NamedAsFolder); };
struct SeedInvalid { std::string reason; VOLIMO_EQ(SeedInvalid); };
struct KeepNeedsStartup { VOLIMO_EQ(KeepNeedsStartup); };
struct NotKept { std::string name; VOLIMO_EQ(NotKept); };
struct CopiesOnHold { std::string name; VOLIMO_EQ(CopiesOnHold); };
// number is the copy number that was asked for and not found.
struct NoCopy { uint32_t number = 0; VOLIMO_EQ(NoCopy); };
struct TooManyCopies { uint32_t max = 0; VOLIMO_EQ(TooManyCopies); };
// reason appears after the name in the message: "\"<name>\" stays: <reason>".
struct NotSaved { std::string name; std::string reason; VOLIMO_EQ(NotSaved); };
struct StartupDiskKept { std::string name; VOLIMO_EQ(StartupDiskKept); };
struct HasCopies { std::string name; VOLIMO_EQ(HasCopies); };
struct SaveInterval { uint32_t minutes = 0; VOLIMO_EQ(SaveInterval); };
// reason becomes the whole message, with nothing added.
struct Failed { std::string reason; VOLIMO_EQ(Failed); };
#undef VOLIMO_EQ
}  // namespace problem

using Problem = std::variant<
    problem::Version, problem::BadRequest, problem::NameEmpty, problem::NameTooLong,
    problem::NameInvalid, problem::NameTaken, problem::TooSmall, problem::TooLarge,
    problem::NoMemory, problem::FolderInvalid, problem::FolderMissing, problem::FolderNotEmpty,
    problem::FolderNotYours, problem::FolderMounted, problem::FolderNotLocal,
    problem::TooManyFolders, problem::FolderToMakeInvalid, problem::NoDisk, problem::Ambiguous,
    problem::NotYours, problem::Busy, problem::MountsInside, problem::TooManyDisks,
    problem::BelowUsed, problem::NoStartupDisk, problem::StartupDiskThere, problem::BeingMade,
    problem::NamedAsFolder, problem::SeedInvalid, problem::KeepNeedsStartup, problem::NotKept,
    problem::CopiesOnHold, problem::NoCopy, problem::TooManyCopies, problem::NotSaved,
    problem::StartupDiskKept, problem::HasCopies, problem::SaveInterval, problem::Failed>;

// The code on the wire: "version", "bad-request", ...
std::string_view code_of(const Problem& problem);

// The sentence the user reads.
std::string message_of(const Problem& problem);

// Size text: "500 bytes", "1.5 KB", "150 MB", "1 GB".
std::string size_text(uint64_t bytes);

}  // namespace protocol
