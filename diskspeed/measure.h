// Measuring how fast a folder's file system writes and reads one large file
// and makes and removes small ones. It runs with the user's own rights, in a
// private folder it makes for the test and always removes again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diskspeed/figures.h"

namespace diskspeed {

// Opens `folder` (links followed, as any program of the user's would) and
// measures in it, writing about `test_size` bytes.
base::Result<Measurement> measure_folder(const std::string& folder, uint64_t test_size);

// The same in a folder the caller has opened; `shown` is its path as
// messages name it.
base::Result<Measurement> measure_open_folder(int folder, std::string_view shown, uint64_t test_size);

}  // namespace diskspeed
