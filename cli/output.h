// Everything volimo shows goes through these forms. Results go to standard
// output; failures, warnings and progress to standard error. Each printing
// helper has a pure *_text twin that takes the colour choice, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/records.h"

namespace cli {

// "0 bytes", "1023 bytes", "1.5 KB", "100 MB", "1 TB".
std::string format_size(uint64_t bytes);
// "0 B/s", "1.5 MB/s"; the seconds taken as at least a millisecond.
std::string format_rate(uint64_t bytes, double seconds);
// "just now", "5 min ago", "47 h ago", "2 days ago"; a future time is now.
std::string format_ago(uint64_t then, uint64_t now);
// "1 disk", "2 disks".
std::string count_of(uint64_t count, std::string_view noun);
// "1.5 GB 37 %": the used bytes and the whole percentage of the size.
std::string used_of(uint64_t used, uint64_t size);

// Text from elsewhere (names, paths, file names, messages that carry them)
// as it is safe to show: every character of cli/terminal_text.h (controls,
// line separators, bidirectional and other invisible format characters)
// becomes "\u{1b}", and each
// byte of an invalid UTF-8 sequence "\x9b", so no one's name can move the
// cursor, retitle or clear a terminal, or turn the rest of a line around.
// Every line, table and screen below shows its text through it.
std::string shown(std::string_view text);

// Sums that stop at the largest value instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b);

// "✔ {message}" on standard output.
std::string done_text(std::string_view message, bool colour);
void done_line(std::string_view message);
// "volimo: {subject}: {message}" on standard error.
std::string warn_text(std::string_view subject, std::string_view message, bool colour);
void warn_line(std::string_view subject, std::string_view message);
// "! {message}" on standard error: one item of a command that goes on.
std::string problem_text(std::string_view message, bool colour);
void problem_line(std::string_view message);
// "volimo: {message}" on standard error: how a command's failure ends it.
std::string failure_text(std::string_view message, bool colour);
void failure_line(std::string_view message);

using Row = std::vector<std::string>;
// Columns as wide as their widest cell in characters, two spaces apart; the
// last cell of a row is not padded. The first row is the header.
std::string table_text(const std::vector<Row>& rows);
void print_table(const std::vector<Row>& rows);

// Two spaces per level, a space after each colon, and a newline.
std::string json_text(const nlohmann::ordered_json& json);
// On a terminal, with the characters shown() escapes as JSON escapes.
void print_json(const nlohmann::ordered_json& json);

// Raw writes; a write into a closed pipe ends the program (SIGPIPE).
void write_out(std::string_view text);
void write_err(std::string_view text);

// The screens of `list` and `status`, and their --json values. With
// `bytes`, every size is the exact number of bytes, without a unit.
std::string list_screen(const protocol::Status& status, bool bytes = false);
std::string status_screen(const protocol::Status& status, bool bytes = false);
nlohmann::ordered_json list_json(const protocol::Status& status);
nlohmann::ordered_json status_json(const protocol::Status& status);

}  // namespace cli
