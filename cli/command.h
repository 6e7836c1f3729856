// What the command line asks for: one struct per form of the command line,
// each holding the words it parsed exactly as typed. Disks, names, folders
// and files are not resolved or checked here; that is each command's work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/records.h"

namespace cli {

using protocol::Access;

// How `save` with a file gets its password.
enum class PasswordMode { ask, standard_input, none };

namespace command {

// The options of `create`; each is unset unless typed.
struct Create {
    std::optional<std::string> template_name;
    std::optional<uint64_t> size;
    std::optional<std::string> name;
    std::optional<std::string> mount;
    std::optional<Access> access;
    std::optional<std::vector<std::string>> folders;
    std::vector<std::string> redirects;
    std::optional<std::string> seed;
    bool startup = false;
    bool keep_files = false;
    std::optional<uint32_t> copies;
    bool json = false;
    bool operator==(const Create&) const = default;
};

// `bytes`: sizes as exact byte counts, for scripts that sort and sum them.
struct List { bool json = false; bool bytes = false; bool operator==(const List&) const = default; };
struct Status { bool json = false; bool bytes = false; bool operator==(const Status&) const = default; };
struct Eject { std::vector<std::string> disks; bool force = false; bool operator==(const Eject&) const = default; };
struct EjectAll { bool force = false; bool operator==(const EjectAll&) const = default; };
struct Erase { std::string disk; bool operator==(const Erase&) const = default; };
struct Resize { std::string disk; uint64_t size = 0; bool operator==(const Resize&) const = default; };
struct Rename { std::string disk; std::string name; bool operator==(const Rename&) const = default; };
// An empty list is `--none`.
struct Folders { std::string disk; std::vector<std::string> folders; bool operator==(const Folders&) const = default; };
// No folder is `--none`.
struct Seed { std::string disk; std::optional<std::string> folder; bool operator==(const Seed&) const = default; };
// `keep` is false with `--off`.
struct Keep { std::string disk; std::optional<uint32_t> copies; bool keep = true; bool operator==(const Keep&) const = default; };
// `save` without a file: the daemon saves a kept disk's files now.
struct SaveKept { std::string disk; bool operator==(const SaveKept&) const = default; };
struct SaveFile {
    std::string disk;
    std::string file;
    bool force = false;
    PasswordMode password = PasswordMode::ask;
    bool operator==(const SaveFile&) const = default;
};
struct Load { std::string file; std::optional<std::string> disk; bool password_stdin = false; bool operator==(const Load&) const = default; };
struct Copies { std::string disk; bool json = false; bool operator==(const Copies&) const = default; };
struct CopiesRestore { std::string disk; uint32_t number = 0; bool force = false; bool operator==(const CopiesRestore&) const = default; };
struct CopiesKeepCurrent { std::string disk; bool operator==(const CopiesKeepCurrent&) const = default; };
struct Grow { std::string disk; bool dry_run = false; bool operator==(const Grow&) const = default; };
struct Space {
    std::string disk;
    std::optional<std::string> folder;
    uint64_t count = 20;
    bool json = false;
    bool operator==(const Space&) const = default;
};
struct Bench { std::string disk; bool compare = false; bool operator==(const Bench&) const = default; };
struct History { uint32_t hours = 24; bool json = false; bool operator==(const History&) const = default; };
// No count: `top` runs until it is stopped.
struct Top { std::optional<uint32_t> count; bool operator==(const Top&) const = default; };
struct Reset { bool force = false; bool operator==(const Reset&) const = default; };
struct StartupList { bool json = false; bool operator==(const StartupList&) const = default; };
struct StartupAdd { std::string disk; bool operator==(const StartupAdd&) const = default; };
struct StartupRemove { std::string disk; bool operator==(const StartupRemove&) const = default; };
struct StartupCreate { std::string name; bool operator==(const StartupCreate&) const = default; };
struct TemplateList { bool json = false; bool operator==(const TemplateList&) const = default; };
struct TemplateSave { std::string disk; std::optional<std::string> name; bool operator==(const TemplateSave&) const = default; };
struct TemplateRemove { std::string name; bool operator==(const TemplateRemove&) const = default; };
struct SettingsExport { std::string file; bool operator==(const SettingsExport&) const = default; };
struct SettingsImport { std::string file; bool operator==(const SettingsImport&) const = default; };
struct Update { bool check_only = false; bool operator==(const Update&) const = default; };
struct RedirectList { bool operator==(const RedirectList&) const = default; };
struct RedirectApps { bool operator==(const RedirectApps&) const = default; };
struct RedirectAdd { std::string disk; std::vector<std::string> folders; bool operator==(const RedirectAdd&) const = default; };
struct RedirectRemove { std::string disk; std::vector<std::string> folders; bool operator==(const RedirectRemove&) const = default; };
struct Completion { std::string shell; bool operator==(const Completion&) const = default; };
// The shell's line up to the cursor (bash with its word breaks, zsh plain).
struct Complete {
    std::string line;
    std::optional<std::string> word_breaks;
    bool plain = false;
    bool operator==(const Complete&) const = default;
};
// fish: the words already split, the last one being completed.
struct CompleteWords { std::vector<std::string> words; bool operator==(const CompleteWords&) const = default; };
struct PutRight { bool operator==(const PutRight&) const = default; };
struct Help { bool operator==(const Help&) const = default; };
struct Version { bool operator==(const Version&) const = default; };

}  // namespace command

using Command = std::variant<
    command::Create, command::List, command::Status, command::Eject, command::EjectAll,
    command::Erase, command::Resize, command::Rename, command::Folders, command::Seed,
    command::Keep, command::SaveKept, command::SaveFile, command::Load, command::Copies,
    command::CopiesRestore, command::CopiesKeepCurrent, command::Grow, command::Space,
    command::Bench, command::History, command::Top, command::Reset, command::StartupList,
    command::StartupAdd, command::StartupRemove, command::StartupCreate, command::TemplateList,
    command::TemplateSave, command::TemplateRemove, command::SettingsExport,
    command::SettingsImport, command::Update, command::RedirectList, command::RedirectApps,
    command::RedirectAdd, command::RedirectRemove, command::Completion, command::Complete,
    command::CompleteWords, command::PutRight, command::Help, command::Version>;

}  // namespace cli
