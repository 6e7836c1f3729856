/*
 * Splits a downloader's stdout into response heads and a body, and reads what it writes to stderr.
 * ResponseReader::add buffers bytes until an empty line ends a head and hands each head to
 * take_head. Once a 2xx head is taken, every further byte goes to the sink's piece callback and is
 * counted against the announced Content-Length. ErrorText keeps a bounded tail of stderr and
 * passes it on line by line; downloader_failure and refused_status_in turn that text into a
 * message or a status.
 */
#include "updates/web_response.h"

#include <charconv>

#include <fmt/format.h>

#include "base/ascii.h"

namespace updates {

namespace {

// A head larger than this is no server's answer we want to read.
constexpr size_t kMaxHead = 64 * 1024;
// Once the kept text passes this size it is cut to its last kEptErrorText bytes, so the next cut
// comes only after another 16 KiB.
constexpr size_t kMaxErrorText = 32 * 1024;
constexpr size_t kEptErrorText = 16 * 1024;
// Only the first 4 KiB of a line reach on_line_; the rest of that line is dropped.
constexpr size_t kMaxLineChecked = 4 * 1024;

bool starts_lower(std::string_view text, std::string_view lower_word) {
    return text.size() >= lower_word.size() && base::equals_ascii_lower(text.substr(0, lower_word.size()), lower_word);
}

// Digits only: from_chars for an unsigned type rejects a sign and overflow, and the end check
// rejects trailing text, so "12a" and "" give none.
std::optional<uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The end of the first empty line: "\r\n\r\n" or "\n\n" (curl writes the
// first, a server may send either).
std::optional<size_t> head_end(std::string_view bytes, size_t from) {
    // For "HTTP/1.1 200 OK\r\n\r\nbody" the '\n' at 16 is followed by "\r\n" at 17 and 18, giving
    // 19, where "body" starts; a terminator not yet fully received gives none.
    for (size_t at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        size_t next = at + 1;
        if (next < bytes.size() && bytes[next] == '\n') return next + 1;
        if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
    }
    return std::nullopt;
}

}  // namespace

std::string_view downloader_name(Downloader downloader) {
    return downloader == Downloader::curl ? "curl" : "wget";
}

ResponseReader::ResponseReader(Downloader downloader, const FetchSink& sink) : downloader_(downloader), sink_(sink) {}

// Without an announced length a body is never cut short, and a body longer than announced is not
// either.
bool ResponseReader::cut_short() const { return in_body_ && content_length_ && body_bytes_ < *content_length_; }

base::Result<void> ResponseReader::add(std::string_view bytes) {
    while (!in_body_ && !bytes.empty()) {
        size_t before = head_.size();
        head_.append(bytes);
        // Only the last few bytes already held can begin the empty line.
        auto end = head_end(head_, before > 3 ? before - 3 : 0);
        if (!end) {
            // A head that grows past kMaxHead without ending fails.
            if (head_.size() > kMaxHead) return base::fail(fmt::format("{} cannot be read", downloader_name(downloader_)));
            return {};
        }
        // What follows the head belongs to the next block or the body.
        bytes.remove_prefix(*end - before);
        std::string block = std::move(head_);
        // A moved-from string has no specified contents, so it is cleared before reuse.
        head_.clear();
        TRY(take_head(std::string_view(block).substr(0, *end)));
    }
    if (bytes.empty()) return {};
    // Only bytes after a 2xx head get here, and each is counted for cut_short.
    body_bytes_ += bytes.size();
    return sink_.piece(bytes);
}

base::Result<void> ResponseReader::take_head(std::string_view block) {
    size_t line_end = block.find('\n');
    std::string_view status_line = block.substr(0, line_end);
    // The first line of each head must be a status line.
    if (!status_line.starts_with("HTTP/")) return base::fail(fmt::format("{} cannot be read", downloader_name(downloader_)));
    auto status = status_of_line(status_line);
    if (!status) return base::fail(fmt::format("{} cannot be read", downloader_name(downloader_)));
    last_status_ = *status;
    bool passed_on = (*status >= 100 && *status <= 199) || (*status >= 300 && *status <= 399);
    // curl following redirects writes each interim and redirect head; these are skipped while the
    // next head is awaited.
    if (downloader_ == Downloader::curl && passed_on) return {};
    // wget's 3xx heads and every other non-2xx status fail here.
    if (*status < 200 || *status > 299) return base::fail(fmt::format("the server answered {}", *status));

    content_length_.reset();
    for (size_t at = line_end; at != std::string_view::npos && at < block.size();) {
        size_t next = block.find('\n', at + 1);
        std::string_view line = block.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        at = next;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!base::equals_ascii_lower(base::trim_ascii_blank(line.substr(0, colon)), "content-length")) continue;
        // The last Content-Length line wins, and a value that does not parse leaves the length
        // unknown.
        content_length_ = decimal(base::trim_ascii_blank(line.substr(colon + 1)));
    }
    in_body_ = true;
    // The start callback is optional.
    if (sink_.start) TRY(sink_.start(content_length_));
    return {};
}

std::optional<int> status_of_line(std::string_view line) {
    line = base::trim_ascii_blank(line);
    if (!line.starts_with("HTTP/")) return std::nullopt;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view rest = base::trim_ascii_blank(line.substr(space + 1));
    // "HTTP/1.1 404 Not Found" gives 404 and "HTTP/2 200" gives 200; the word must be exactly
    // three digits.
    std::string_view word = rest.substr(0, rest.find(' '));
    if (word.size() != 3) return std::nullopt;
    auto value = decimal(word);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

bool redirects_off_https(std::string_view line) {
    line = base::trim_ascii_blank(line);
    if (!starts_lower(line, "location")) return false;
    // Drops the eight bytes of "location".
    line.remove_prefix(8);
    line = base::trim_ascii_blank(line);
    // Lines such as "Locations: ..." fail here.
    if (!line.starts_with(':')) return false;
    std::string_view link = base::trim_ascii_blank(line.substr(1));
    // A scheme ends at the first ":" before any "/", "?" or "#"; a link
    // without one is relative to the https address it came from.
    size_t colon = link.find(':');
    if (colon == std::string_view::npos || link.substr(0, colon).find_first_of("/?#") != std::string_view::npos)
        return false;
    return !base::equals_ascii_lower(link.substr(0, colon), "https");
}

ErrorText::ErrorText(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}

void ErrorText::add(std::string_view bytes) {
    text_.append(bytes);
    if (text_.size() > kMaxErrorText) text_.erase(0, text_.size() - kEptErrorText);
    for (char c : bytes) {
        if (c == '\n') {
            // on_line_ gets the line without its '\n'.
            if (on_line_) on_line_(line_);
            line_.clear();
        } else if (line_.size() < kMaxLineChecked) {
            line_ += c;
        }
    }
}

void ErrorText::finish() {
    // Passes on a last line that had no '\n'.
    if (!line_.empty() && on_line_) on_line_(line_);
    line_.clear();
}

std::string downloader_failure(Downloader downloader, std::string_view error_text, std::optional<int> exit_code) {
    std::string_view name = downloader_name(downloader);
    std::string_view last;
    // Walks back over blank lines to the last line with text: "a\nb\n\n" gives "b".
    for (size_t end = error_text.size(); end > 0;) {
        size_t start = error_text.rfind('\n', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = base::trim_ascii_blank(error_text.substr(start, end - start));
        if (!line.empty()) {
            last = line;
            break;
        }
        end = start == 0 ? 0 : start - 1;
    }
    if (!last.empty()) {
        // A line already beginning with the downloader's name is used as it is; otherwise the name
        // is put before it.
        if (last.starts_with(name)) return std::string(last);
        return fmt::format("{}: {}", name, last);
    }
    if (exit_code) return fmt::format("{} failed ({})", name, *exit_code);
    return fmt::format("{} failed (stopped)", name);
}

std::optional<int> refused_status_in(std::string_view error_text) {
    std::optional<int> last;
    size_t at = 0;
    // The <= scans a last line with no '\n'; a text ending in '\n' scans one empty line more,
    // which holds no status.
    while (at <= error_text.size()) {
        size_t end = error_text.find('\n', at);
        if (end == std::string_view::npos) end = error_text.size();
        if (auto status = status_of_line(error_text.substr(at, end - at))) last = status;
        at = end + 1;
    }
    // Only the last status line counts: "HTTP/1.1 302 Found" then "HTTP/1.1 404 Not Found" gives
    // 404, while a last 200 gives none.
    if (last && (*last < 200 || *last > 299)) return last;
    return std::nullopt;
}

}  // namespace updates
