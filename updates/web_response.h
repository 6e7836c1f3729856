// What curl and wget tell us, read without running them: the response heads
// and body on their standard output, and the lines of their standard error.
// Kept apart from the process handling so that every rule can be tried on
// plain text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace updates {

enum class Downloader { curl, wget };

std::string_view downloader_name(Downloader downloader);

// Where the body of a transfer goes. `start` hears the length the server
// announced (none when it gave none) once, before the first piece; a
// failure of either ends the transfer with it.
struct FetchSink {
    std::function<base::Result<void>(std::optional<uint64_t> length)> start;
    std::function<base::Result<void>(std::string_view piece)> piece;
};

// Reads the downloader's standard output as it arrives: header blocks, then
// the body, which goes to the sink. curl writes a block for every response
// it went through (interim answers and redirects first); wget saves only
// the last one.
class ResponseReader {
public:
    ResponseReader(Downloader downloader, const FetchSink& sink);

    // Takes the next bytes; a failure (the server's status, the sink's
    // failure, a head that is no HTTP head) means the transfer must stop.
    base::Result<void> add(std::string_view bytes);

    // Whether a final head was read (the body may be empty).
    bool has_head() const { return in_body_; }
    // The status of the last head read, final or skipped; 0 before any.
    int last_status() const { return last_status_; }
    std::optional<uint64_t> content_length() const { return content_length_; }
    uint64_t body_bytes() const { return body_bytes_; }
    // A final head whose body ended before its announced length.
    bool cut_short() const;

private:
    base::Result<void> take_head(std::string_view block);

    Downloader downloader_;
    const FetchSink& sink_;
    std::string head_;
    bool in_body_ = false;
    int last_status_ = 0;
    std::optional<uint64_t> content_length_;
    uint64_t body_bytes_ = 0;
};

// A head line "HTTP/1.1 404 Not Found" (leading blanks allowed, as wget
// indents its copy on standard error): the status, when it reads as one.
std::optional<int> status_of_line(std::string_view line);

// Whether a line of the downloader's standard error names a redirect to a
// link other than https ("Location: http://..."). wget indents the headers
// it shows, so blanks before the name count for nothing. A link without a
// scheme stays on the scheme it came by.
bool redirects_off_https(std::string_view line);

// The standard error text kept of a run: once it grows past 32 KiB only its
// last 16 KiB stay. Lines are handed to `on_line` whole (a long line by its
// first 4 KiB, which is all a redirect check needs).
class ErrorText {
public:
    explicit ErrorText(std::function<void(std::string_view line)> on_line);
    void add(std::string_view bytes);
    // The last line, when the stream ends without a newline.
    void finish();
    const std::string& text() const { return text_; }

private:
    std::function<void(std::string_view)> on_line_;
    std::string text_;
    std::string line_;
};

// Why a downloader that failed failed, from its standard error: the last
// non-empty line (trimmed, without a final carriage return), as it stands
// when it begins with the program's name, else "{name}: {line}"; without
// one, "{name} failed ({code})", or "(stopped)" when a signal ended it.
std::string downloader_failure(Downloader downloader, std::string_view error_text, std::optional<int> exit_code);

// wget shows the server's heads only on standard error and writes nothing
// to standard output for an answer it refuses: the status of the last head
// line there, when it is outside 200 to 299.
std::optional<int> refused_status_in(std::string_view error_text);

}  // namespace updates
