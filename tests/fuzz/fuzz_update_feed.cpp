// Arbitrary bytes as the update feed, decoded as the program decodes the
// downloaded text. Whatever the feed holds, what comes out must keep the
// promises the rest of the update relies on: a version that reads as one,
// links that are https on the maker's domain, a digest of 64 lower-case
// hexadecimal digits, and a version of digits and dots only, which the
// installer's file name is made of.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "updates/feed.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void check_link(const std::optional<std::string>& link) {
    if (!link) return;
    check(link->starts_with("https://"));
    // A kept link passes the check again, unchanged.
    check(updates::checked_link(*link, "quorvane.com") == *link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = base::well_formed_utf8(bytes, base::BadBytes::mark_each_part);
    check(base::well_formed_utf8(text, base::BadBytes::mark_each_part) == text);

    auto info = updates::parse_update_feed(text, "quorvane.com");
    if (!info) {
        check(info.error().is(updates::Fault::feed_unreadable));
        return 0;
    }
    check(updates::parse_version(info->version).has_value());
    check(info->version.find_first_not_of("0123456789.") == std::string::npos);
    check_link(info->releaseurl);
    check_link(info->downloadurl);
    if (info->sha256) {
        check(info->sha256->size() == 64);
        check(info->sha256->find_first_not_of("0123456789abcdef") == std::string::npos);
    }
    auto version = updates::parse_version(info->version);
    check(!updates::is_newer(*version, *version));
    return 0;
}
