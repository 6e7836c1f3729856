// What the kept-files commands share with `startup create`, which meets the
// same copies on hold when it makes a disk that keeps its files.
#pragma once

#include <string>
#include <string_view>

#include "protocol/records.h"

namespace cli {

// The text in double quotes with backslash escapes, as a shell user can type
// it back: "Build \"x\"".
std::string quoted_text(std::string_view text);

// Whether the disk keeps its files and its copies are held back because they
// could not all be brought back.
bool copies_on_hold(const protocol::Disk& disk);

// "the saved files of {} could not all be brought back: ..." with the way
// out: the copies command for the disk.
std::string copies_on_hold_message(const protocol::Disk& disk);

}  // namespace cli
