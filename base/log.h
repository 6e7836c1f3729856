// The daemon's log: one line on standard error for each thing worth telling.
// Under systemd standard error is a stream to the journal, which keeps every
// line at one priority unless the line begins with its syslog level ("<3>"
// and so on, as sd-daemon's SD_ERR): journald takes the prefix off and keeps
// it as the entry's priority, so `journalctl -p warning -u volimo` shows the
// failures alone. Anywhere else (a terminal, a file, a test's pipe) the lines
// are written exactly as they are.
#pragma once

#include <fmt/format.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace base {

// syslog's numbers.
enum class LogLevel { error = 3, warning = 4, info = 6 };

// Whether standard error is the journal's stream: systemd sets JOURNAL_STREAM
// to that stream's device and inode ("{device}:{inode}" in decimal), so a
// program whose standard error was sent elsewhere (a shell's redirection, a
// child given a pipe) sees a variable that names another file.
bool names_journal_stream(std::string_view journal_stream, dev_t device, ino_t inode);

// The text written for `message`: with `to_journal`, every line of it led by
// its level, so a message that holds a line break stays at its priority.
std::string log_text(LogLevel level, std::string_view message, bool to_journal);

// Writes the message and a line break to standard error in one write.
void log_line(LogLevel level, std::string_view message);

template <typename... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
    log_line(LogLevel::error, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_warning(fmt::format_string<Args...> format, Args&&... args) {
    log_line(LogLevel::warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
    log_line(LogLevel::info, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
