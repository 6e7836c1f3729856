/*
 * Reads the update feed by substring search. The product named kFeedProductName is found inside
 * the update-info element, and its start tag gives the version and release link. The first Edition
 * tag in its content gives the download link and digest. Attribute values have the five predefined
 * XML entities decoded, links pass through checked_link, and a missing product, a bad version or a
 * bad digest ends in the feed_unreadable fault.
 */
#include "updates/feed.h"

#include <charconv>

#include "base/ascii.h"

namespace updates {

namespace {

// Searching resumes just past the inserted text, so a replacement is never searched again: with
// "&amp;" to "&", "&amp;amp;" becomes "&amp;" in one pass.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string decode_entities(std::string_view value) {
    std::string text(value);
    replace_all(text, "&quot;", "\"");
    replace_all(text, "&apos;", "'");
    replace_all(text, "&lt;", "<");
    replace_all(text, "&gt;", ">");
    // &amp; comes last so that "&amp;lt;" ends as the text "&lt;" rather than "<".
    replace_all(text, "&amp;", "&");
    return text;
}

// name="value" or name='value' in a start tag: the name after a blank,
// blanks allowed around "=". An occurrence that does not read so is passed
// over for the next.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        // The name must follow a blank, so a search for url skips releaseurl and downloadurl.
        if (at == 0 || !base::is_ascii_blank(tag[at - 1])) continue;
        size_t i = at + name.size();
        while (i < tag.size() && base::is_ascii_blank(tag[i])) ++i;
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && base::is_ascii_blank(tag[i])) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
        // The value ends at the next quote of the same kind, so the other kind may appear inside
        // it. An unclosed value lets the search move on.
        size_t close = tag.find(tag[i], i + 1);
        if (close == std::string_view::npos) continue;
        return decode_entities(tag.substr(i + 1, close - i - 1));
    }
    return std::nullopt;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Product {
    std::string_view tag;
    std::string_view content;
};

// The first product of our name inside the update-info element.
std::optional<Product> find_product(std::string_view text) {
    // Only the text between the first opening and the first closing update-info tag is searched,
    // and either tag missing means no product.
    constexpr std::string_view kOpen = "<QuorvaneUpdateInfo", kClose = "</QuorvaneUpdateInfo>";
    size_t start = text.find(kOpen);
    if (start == std::string_view::npos) return std::nullopt;
    start += kOpen.size();
    size_t end = text.find(kClose, start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view info = text.substr(start, end - start);

    for (size_t at = info.find("<Product"); at != std::string_view::npos; at = info.find("<Product", at + 1)) {
        size_t tag_end = info.find('>', at);
        // A Product tag that never closes ends the search rather than moving on.
        if (tag_end == std::string_view::npos) return std::nullopt;
        std::string_view tag = info.substr(at, tag_end + 1 - at);
        if (attribute(tag, "name") != kFeedProductName) continue;
        if (tag.ends_with("/>")) return Product{tag, {}};
        size_t content_end = info.find("</Product>", tag_end + 1);
        if (content_end == std::string_view::npos) return std::nullopt;
        return Product{tag, info.substr(tag_end + 1, content_end - tag_end - 1)};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
    text = base::trim_ascii_blank(text);
    std::vector<uint64_t> pieces;
    for (size_t at = 0;;) {
        size_t dot = text.find('.', at);
        std::string_view piece = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
        if (piece.empty()) return std::nullopt;
        // Digits are checked before from_chars so a sign or blank in a piece is refused, and
        // from_chars then fails on values beyond 64 bits. "1..2", "1." and "" each hold an empty
        // piece.
        for (char c : piece)
            if (c < '0' || c > '9') return std::nullopt;
        uint64_t value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        pieces.push_back(value);
        if (dot == std::string_view::npos) return pieces;
        at = dot + 1;
    }
}

bool is_newer(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Missing pieces count as zero, so "1.0" equals "1" and is not newer, while "1.0.1" is
        // newer than "1".
        uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

bool is_newer_version(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    return x && y && is_newer(*x, *y);
}

std::optional<std::string> checked_link(std::string_view link, std::string_view domain) {
    link = base::trim_ascii_blank(link);
    size_t separator = link.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string scheme = base::ascii_lowered(link.substr(0, separator));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = link.substr(separator + 3);
    // The host runs to the first /, ? or #. Refusing @ and : keeps out user info and ports.
    std::string host = base::ascii_lowered(rest.substr(0, rest.find_first_of("/?#")));
    if (host.empty() || host.find_first_of("@:") != std::string::npos) return std::nullopt;
    std::string wanted = base::ascii_lowered(domain);
    // The leading dot keeps "badexample.com" from passing for "example.com", while
    // "dl.example.com" passes.
    if (host != wanted && !host.ends_with("." + wanted)) return std::nullopt;
    return "https://" + std::string(rest);
}

base::Result<UpdateInfo> parse_update_feed(std::string_view text, std::string_view domain) {
    auto unreadable = [] { return base::fail(Fault::feed_unreadable, std::string(kFeedUnreadable)); };
    auto product = find_product(text);
    if (!product) return unreadable();

    UpdateInfo info;
    auto version = attribute(product->tag, "version");
    // The version must parse and is kept trimmed. minos is only checked, never stored.
    if (!version || !parse_version(*version)) return unreadable();
    info.version = std::string(base::trim_ascii_blank(*version));
    if (auto minos = attribute(product->tag, "minos"); minos && !parse_version(*minos))
        return unreadable();
    auto release = attribute(product->tag, "releaseurl");
    if (!release) release = attribute(product->tag, "url");
    // releaseurl is preferred over url. A link off the domain just leaves the field empty instead
    // of failing the feed.
    if (release) info.releaseurl = checked_link(*release, domain);

    size_t edition_at = product->content.find("<Edition");
    if (edition_at == std::string_view::npos) return info;
    std::string_view edition = product->content.substr(edition_at);
    // The Edition tag is cut at its first >, or runs to the end of the content when there is none.
    edition = edition.substr(0, edition.find('>') == std::string_view::npos ? edition.size() : edition.find('>') + 1);
    if (auto link = attribute(edition, "downloadurl")) info.downloadurl = checked_link(*link, domain);
    if (auto sha = attribute(edition, "sha256")) {
        std::string_view digits = base::trim_ascii_blank(*sha);
        // A digest that is present must be exactly 64 hex digits after trimming and is stored
        // lower-cased. A missing one is not an error.
        if (digits.size() != 64) return unreadable();
        for (char c : digits)
            if (!is_hex(c)) return unreadable();
        info.sha256 = base::ascii_lowered(digits);
    }
    return info;
}

}  // namespace updates
