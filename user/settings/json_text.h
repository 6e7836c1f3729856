// Reading the JSON texts of settings export and import: the archive, which
// may come from anyone, and the app's preferences. Both are read with a
// bound on their size and on how deeply they nest, since writing, comparing
// and copying a JSON value walk it recursively.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace user {

// Far above any real archive or preferences file.
inline constexpr size_t kSettingsTextLimit = 16 * 1024 * 1024;
inline constexpr size_t kSettingsNestingLimit = 64;

// What a bounded read found: the text, or that it was longer than the limit.
struct BoundedText {
    std::string text;
    bool too_long = false;
};

// Reads the file at `path` (relative to the working folder; links followed,
// as for any file the user names) up to `limit` bytes. Pipes are read too,
// so `<(...)` works; the failure carries the system's error number.
base::Result<BoundedText> read_bounded_file(const std::string& path, size_t limit = kSettingsTextLimit);

// The deepest nesting of arrays and objects in a JSON text, counted over
// brackets outside strings; stops counting past `limit`.
size_t json_nesting(std::string_view text, size_t limit = kSettingsNestingLimit);

// One JSON text (a leading byte order mark skipped), or nothing when it is
// no JSON, nests deeper than the limit, or (with `strict`) names a key of
// one object twice.
std::optional<nlohmann::json> parse_settings_json(std::string_view text, bool strict);

}  // namespace user
