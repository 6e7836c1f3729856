// The memory figures of the status answer and of the size checks, from
// /proc/meminfo.
#pragma once

#include <string_view>

#include "protocol/records.h"

namespace volimod {

// total = MemTotal, available = MemAvailable, kernel = the memory the kernel
// holds for itself and cannot give back (SUnreclaim, KernelStack, PageTables,
// SecPageTables, Percpu), all in bytes. A missing or unreadable value
// counts 0, so an older kernel without some key still gives figures.
protocol::Memory parse_meminfo(std::string_view text);

// An unreadable /proc/meminfo gives all three as 0.
protocol::Memory read_memory();

}  // namespace volimod
