// What a disk may be called and which folders it may make: rules that need
// no system call, shared by making, renaming and the startup entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_components.h"
#include "base/unicode.h"
#include "daemon/support/decision.h"

namespace volimod {

inline constexpr size_t kMaxNameChars = 64;
inline constexpr size_t kMaxFoldersToMake = 32;
inline constexpr size_t kMaxFolderToMakeChars = 200;

// Bytes as text: every byte of an invalid UTF-8 sequence becomes U+FFFD, so
// folder names that are not UTF-8 can still be shown and compared.
inline std::string lossy_utf8(std::string_view bytes) {
    return base::well_formed_utf8(bytes, base::BadBytes::mark_each_byte);
}

// Names and folders typed by users lose their Unicode white space at either
// end; bytes that are no well-formed UTF-8 are never space.
inline std::string_view trim_unicode(std::string_view text) {
    return base::trim_unicode_space(text, base::Utf8::well_formed);
}

// Two absolute paths name the same folder component by component, so
// repeated and trailing slashes do not matter.
bool same_path(std::string_view a, std::string_view b);

// A decimal number with an optional "+" that fits 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view text);

// The rules for a disk's name, applied to the already trimmed name.
Decision<void> check_name(std::string_view trimmed);

// One folder to make in its stored form ("Temp/cache"), or nothing when it
// cannot be one.
std::optional<std::string> normalize_folder_to_make(std::string_view folder);

// The whole list: at most 32, each normalized, duplicates dropped in order.
Decision<std::vector<std::string>> check_folders_to_make(const std::vector<std::string>& folders);

// True when `name` equals, ignoring ASCII case, one of `taken`.
bool name_is_taken(std::string_view name, const std::vector<std::string>& taken);

// The name a new disk gets: `name` when free; when taken, with `free_name`
// the first of "{name} 2", "{name} 3", ... that is free, else `name-taken`.
Decision<std::string> choose_name(const std::string& name, const std::vector<std::string>& taken,
                                  bool free_name);

}  // namespace volimod
