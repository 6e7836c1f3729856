// The failures of a command that the program's entry tells apart.
#pragma once

#include "base/error.h"

namespace cli {

enum class Fault {
    already_reported,  // each failure was printed as it came: the command only ends with 1
};

inline std::unexpected<base::Error> already_reported() { return base::fail(Fault::already_reported, ""); }

}  // namespace cli
