/*
 * Checks and normalizes what users type for disks: names, folders to make, decimal references and
 * paths. characters() turns text into code points and never fails, because each invalid byte
 * counts as one U+FFFD, so length limits count characters rather than bytes. check_name and
 * normalize_folder_to_make judge single entries, and check_folders_to_make applies the latter to a
 * whole list. choose_name uses name_is_taken to settle on a free name. Nothing here touches the
 * file system.
 */
#include "daemon/disks/names.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/unicode.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;

// Every character of the text, invalid bytes as U+FFFD.
std::u32string characters(std::string_view text) {
    std::u32string out;
    for (size_t at = 0; at < text.size();) {
        // Each step takes either a whole well-formed sequence (c->second bytes) or exactly one bad
        // byte, so the loop always moves forward and ends.
        auto c = base::decode_utf8_at(text, at, base::Utf8::well_formed);
        out += c ? c->first : U'\uFFFD';
        at += c ? c->second : 1;
    }
    return out;
}

// Control characters of both ranges, which no folder name should carry.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
    // A relative path and an absolute one never match, even when their components agree: "a/b"
    // differs from "/a/b".
    if (a.starts_with('/') != b.starts_with('/')) return false;
    return base::path_components(a) == base::path_components(b);
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
    // The digit check below rejects "-", spaces and a second "+", and from_chars catches values
    // above 64 bits. For example, "+42" gives 42, "+" alone gives nullopt, and
    // "18446744073709551616" gives nullopt.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Decision<void> check_name(std::string_view trimmed) {
    if (trimmed.empty()) return refuse(problem::NameEmpty{});
    std::u32string chars = characters(trimmed);
    // The limit counts code points, so 64 letters "é" pass even though they take 128 bytes.
    if (chars.size() > kMaxNameChars) return refuse(problem::NameTooLong{kMaxNameChars});
    if (trimmed == "." || trimmed == "..") return refuse(problem::NameInvalid{});
    for (char32_t c : chars)
        if (is_control(c) || c == U'/' || base::is_format_character(c) || base::is_default_ignorable(c))
            return refuse(problem::NameInvalid{});
    return {};
}

std::optional<std::string> normalize_folder_to_make(std::string_view folder) {
    std::string_view text = base::trim_unicode_space(folder, base::Utf8::well_formed);
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty() || characters(text).size() > kMaxFolderToMakeChars) return std::nullopt;
    std::string joined;
    for (std::string_view piece : base::path_components(text)) {
        // A "." or ".." component refuses the whole folder instead of being resolved, so "a/../b"
        // is refused.
        if (piece == "." || piece == "..") return std::nullopt;
        for (char32_t c : characters(piece))
            if (is_control(c)) return std::nullopt;
        // Components are rejoined with one slash between each pair, so the stored form has no
        // leading or trailing slash.
        if (!joined.empty()) joined += '/';
        joined += piece;
    }
    return joined;
}

Decision<std::vector<std::string>> check_folders_to_make(const std::vector<std::string>& folders) {
    if (folders.size() > kMaxFoldersToMake) return refuse(problem::TooManyFolders{kMaxFoldersToMake});
    std::vector<std::string> normalized;
    for (const std::string& folder : folders) {
        std::optional<std::string> one = normalize_folder_to_make(folder);
        if (!one) return refuse(problem::FolderToMakeInvalid{folder});
        // Duplicates are compared after normalizing, so "/Temp/" and "Temp" become one entry, kept
        // at the position of the first.
        if (std::find(normalized.begin(), normalized.end(), *one) == normalized.end())
            normalized.push_back(std::move(*one));
    }
    return normalized;
}

bool name_is_taken(std::string_view name, const std::vector<std::string>& taken) {
    for (const std::string& other : taken)
        if (base::equal_ignoring_ascii_case(name, other)) return true;
    return false;
}

Decision<std::string> choose_name(const std::string& name, const std::vector<std::string>& taken,
                                  bool free_name) {
    if (!name_is_taken(name, taken)) return name;
    if (!free_name) return refuse(problem::NameTaken{name});
    // The taken list is finite, so a free number is always found within it.
    for (uint64_t n = 2;; ++n) {
        // Example: with "Work" and "work 2" taken, n=2 gives "Work 2", which is taken because case
        // is ignored. n=3 then gives "Work 3", which is returned.
        std::string candidate = name + " " + std::to_string(n);
        if (!name_is_taken(candidate, taken)) return candidate;
    }
}

}  // namespace volimod
