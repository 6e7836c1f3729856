// The startup list screen: one line per startup disk of the status.
#pragma once

#include <string>

#include "protocol/records.h"

namespace cli {

std::string startup_screen(const protocol::Status& status);

}  // namespace cli
