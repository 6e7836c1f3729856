// The maker's update feed: an XML text of which only a few attributes are
// read, with plain text searches rather than a whole XML parser, so that a
// feed the maker extends keeps working. The feed is untrusted input: its
// links count only on the maker's domain, and the installer it names runs
// only when it matches the SHA-256 it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "updates/fault.h"

namespace updates {

// What the feed says of the newest version.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> releaseurl;
    std::optional<std::string> downloadurl;
    std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
    bool operator==(const UpdateInfo&) const = default;
};

inline constexpr std::string_view kFeedProductName = "Memvane for Linux";
inline constexpr std::string_view kFeedUnreadable = "the update file cannot be read";

// "1.0.1" as {1, 0, 1}: trimmed, split at ".", each piece a decimal number
// that fits 64 bits; anything else is no version.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);
// Whether `a` is newer than `b`, the shorter taken as padded with zeros.
bool is_newer(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
// The same on texts; a text that is no version is never newer.
bool is_newer_version(std::string_view a, std::string_view b);

// A link of the feed as it may be followed: on `domain` or a host below it,
// http or https, and always made https. None when it fails any of that.
std::optional<std::string> checked_link(std::string_view link, std::string_view domain);

// The product "Memvane for Linux" of the feed, its links checked against
// `domain`. Fails with "the update file cannot be read" (feed_unreadable).
base::Result<UpdateInfo> parse_update_feed(std::string_view text, std::string_view domain);

}  // namespace updates
