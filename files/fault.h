// The failures of reading an archive that callers tell apart: bytes no
// writer of the format makes. Their messages may be reworded freely.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace files {

enum class Fault {
    damaged,    // records, headers or entries no writer makes
    not_whole,  // the archive stops before its end entry
    cut_short,  // the stream stops inside an entry
};

inline constexpr std::string_view kDamaged = "the saved files are damaged";
inline constexpr std::string_view kNotWhole = "the saved files are not whole";
// The tar reader's text for a stream that stops inside an entry.
inline constexpr std::string_view kCutShortMessage = "the archive ends inside an entry";

inline base::Error damaged() { return base::Error::of(Fault::damaged, std::string(kDamaged)); }
inline base::Error not_whole() { return base::Error::of(Fault::not_whole, std::string(kNotWhole)); }
inline base::Error cut_short() { return base::Error::of(Fault::cut_short, std::string(kCutShortMessage)); }

// Whether the archive's own bytes are at fault, rather than the system or
// the source it is read from.
inline bool is_damage(const base::Error& error) {
    return error.is(Fault::damaged) || error.is(Fault::not_whole) || error.is(Fault::cut_short);
}

}  // namespace files
