// One function per form of the command line. Each returns success or a
// failure whose message the entry prints after "volimo: " (one of kind
// Fault::already_reported prints nothing: the command has reported its
// failures as they came).
#pragma once

#include "base/error.h"
#include "cli/command.h"
#include "cli/fault.h"

namespace cli {

using Outcome = base::Result<void>;

// Each of the 43 Command alternatives has exactly one run_command overload below, in the same
// order; a new alternative needs a new overload here.
Outcome run(const Command& command);

// The Create options arrive unchecked, as typed; the overload resolves and validates them itself.
Outcome run_command(const command::Create&);
Outcome run_command(const command::List&);
Outcome run_command(const command::Status&);
Outcome run_command(const command::Eject&);
Outcome run_command(const command::EjectAll&);
Outcome run_command(const command::Erase&);
Outcome run_command(const command::Resize&);
Outcome run_command(const command::Rename&);
Outcome run_command(const command::Folders&);
Outcome run_command(const command::Seed&);
Outcome run_command(const command::Keep&);
// SaveKept and SaveFile are the two forms of `save`, without and with a file.
Outcome run_command(const command::SaveKept&);
Outcome run_command(const command::SaveFile&);
Outcome run_command(const command::Load&);
Outcome run_command(const command::Copies&);
Outcome run_command(const command::CopiesRestore&);
Outcome run_command(const command::CopiesKeepCurrent&);
Outcome run_command(const command::Grow&);
Outcome run_command(const command::Space&);
Outcome run_command(const command::Bench&);
Outcome run_command(const command::History&);
// A Top without a count has no end of its own.
Outcome run_command(const command::Top&);
Outcome run_command(const command::Reset&);
Outcome run_command(const command::StartupList&);
Outcome run_command(const command::StartupAdd&);
Outcome run_command(const command::StartupRemove&);
Outcome run_command(const command::StartupCreate&);
Outcome run_command(const command::TemplateList&);
Outcome run_command(const command::TemplateSave&);
Outcome run_command(const command::TemplateRemove&);
Outcome run_command(const command::SettingsExport&);
Outcome run_command(const command::SettingsImport&);
Outcome run_command(const command::Update&);
Outcome run_command(const command::RedirectList&);
Outcome run_command(const command::RedirectApps&);
Outcome run_command(const command::RedirectAdd&);
Outcome run_command(const command::RedirectRemove&);
Outcome run_command(const command::Completion&);
// Complete receives a bash or zsh line up to the cursor, while CompleteWords receives fish's
// already split words.
Outcome run_command(const command::Complete&);
Outcome run_command(const command::CompleteWords&);
Outcome run_command(const command::PutRight&);
Outcome run_command(const command::Help&);
Outcome run_command(const command::Version&);

}  // namespace cli
