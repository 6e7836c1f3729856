/*
 * Writes the daemon's log lines to standard error. Each line gets its syslog level as a prefix
 * only when standard error is the stream that JOURNAL_STREAM names. That check runs on the first
 * log_line call, and its answer is kept for the rest of the process.
 */
#include "base/log.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace base {

namespace {

// A decimal number that is the whole of `text`.
bool whole_number(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    // The end pointer must reach the end of the text, so "12x" fails, and an overflow sets an
    // error.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// Decided once: the daemon never moves its standard error.
bool standard_error_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status{};
    // An unset variable, or a standard error that cannot be examined, counts as not the journal.
    if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) return false;
    return names_journal_stream(stream, status.st_dev, status.st_ino);
}

}  // namespace

bool names_journal_stream(std::string_view journal_stream, dev_t device, ino_t inode) {
    size_t colon = journal_stream.find(':');
    if (colon == std::string_view::npos) return false;
    uint64_t named_device = 0, named_inode = 0;
    return whole_number(journal_stream.substr(0, colon), named_device) &&
           whole_number(journal_stream.substr(colon + 1), named_inode) && named_device == device &&
           named_inode == inode;
}

std::string log_text(LogLevel level, std::string_view message, bool to_journal) {
    if (!to_journal) return fmt::format("{}\n", message);
    std::string text;
    for (size_t start = 0;;) {
        size_t end = message.find('\n', start);
        // When no break is left, `end` is npos and substr takes the rest of the message. At error
        // level, "a\nb" gives "<3>a\n<3>b\n".
        text += fmt::format("<{}>{}\n", static_cast<int>(level), message.substr(start, end - start));
        if (end == std::string_view::npos) return text;
        start = end + 1;
    }
}

void log_line(LogLevel level, std::string_view message) {
    static const bool to_journal = standard_error_is_journal();
    std::string text = log_text(level, message, to_journal);
    // The text is flushed at once so that no line waits in a buffer.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace base
