// What a text looks like, for telling names apart that only look the same:
// the "skeleton" of Unicode's confusable detection (UTS #39), over the
// Latin, Greek, Cyrillic, letterlike and fullwidth characters (see
// scripts/generate-look-alikes). "Work" with a Cyrillic "о" has the key of
// "Work", "W0rk" that of "WOrk"; "Café" has that of "Cafe" with the accent
// spelt apart; "Word" and "work" have keys of their own.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Each character decomposed, mapped to its prototype and decomposed again;
// invalid UTF-8 bytes stand as U+FFFD.
std::u32string look_alike_key(std::string_view text);

}  // namespace base
