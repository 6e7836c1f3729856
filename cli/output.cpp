/*
 * Turns sizes, rates, ages, counts, tables and JSON into the text the command line shows, and
 * writes it to standard output or standard error. Names, messages and table cells pass through
 * shown(), which escapes terminal-affecting characters and invalid UTF-8 bytes, before they are
 * placed into a line. Each printing function builds its text with a pure *_text function given the
 * colour choice, then writes it. write_err flushes standard output first, so the two streams
 * appear in the order they were written. The list and status screens combine these helpers over a
 * protocol::Status, and the --json forms go through json_text.
 */
#include "cli/output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/colour.h"
#include "cli/terminal_text.h"
#include "cli/text.h"
#include "base/unicode.h"
#include "protocol/json.h"

namespace cli {

// Below 1024 this gives the exact count in bytes. Otherwise it uses the largest unit not above the
// value, with 0, 1 or 2 decimals by magnitude and trailing zeros dropped: 1024 gives "1.00", then
// "1 KB"; 1536 gives "1.5 KB".
std::string format_size(uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    struct Unit {
        const char* name;
        uint64_t factor;
    };
    // The units run from largest down, so find_if picks the largest factor that fits. Since bytes
    // is at least 1024 here, KB always matches and the dereference never reaches the end.
    static constexpr Unit kUnits[] = {{"TB", 1ull << 40}, {"GB", 1ull << 30}, {"MB", 1ull << 20}, {"KB", 1ull << 10}};
    const Unit& unit = *std::ranges::find_if(kUnits, [&](const Unit& u) { return u.factor <= bytes; });
    double value = static_cast<double>(bytes) / static_cast<double>(unit.factor);
    // Keeps about three significant digits: 1.5 gets two decimals, 15.25 gets one, 150.4 gets
    // none.
    int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    std::string number = fmt::format("{:.{}f}", value, decimals);
    // Trimming only runs when a point exists, so "100" with no decimals keeps its zeros, while
    // "2.00" becomes "2." and then "2".
    if (number.find('.') != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (number.ends_with('.')) number.pop_back();
    }
    return fmt::format("{} {}", number, unit.name);
}

std::string format_rate(uint64_t bytes, double seconds) {
    // The negated comparison also catches NaN, so NaN, negative and tiny durations all become a
    // millisecond.
    if (!(seconds >= 0.001)) seconds = 0.001;
    double per_second = static_cast<double>(bytes) / seconds;
    // A double at or beyond 2^64 would overflow the cast, so it saturates at UINT64_MAX; the cast
    // cuts off any fraction.
    uint64_t whole = per_second >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(per_second);
    // Under one byte per second the whole part is 0. It gets its own text because format_size
    // would give "0 bytes/s".
    if (whole == 0) return "0 B/s";
    return format_size(whole) + "/s";
}

std::string format_ago(uint64_t then, uint64_t now) {
    // A time after now counts as zero age, so a clock running behind shows "just now".
    uint64_t age = now > then ? now - then : 0;
    if (age < 60) return "just now";
    if (age < 3600) return fmt::format("{} min ago", age / 60);
    // Hours are shown up to 47. From 172800 seconds (two days) on, whole days are shown: 90000 s
    // is "25 h ago" and 200000 s is "2 days ago".
    if (age < 172800) return fmt::format("{} h ago", age / 3600);
    return fmt::format("{} days ago", age / 86400);
}

std::string count_of(uint64_t count, std::string_view noun) {
    // Anything but one takes a plain "s", so 0 gives "0 disks".
    if (count == 1) return fmt::format("1 {}", noun);
    return fmt::format("{} {}s", count, noun);
}

namespace {

// The whole percentage of the size that is used, cut; 0 of no size.
uint64_t used_percent(uint64_t used, uint64_t size) {
    // The 128-bit product cannot overflow for any used value. The result is cut rather than
    // rounded, and used above size gives more than 100.
    return size == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(used) * 100 / size);
}

}  // namespace

std::string used_of(uint64_t used, uint64_t size) {
    return fmt::format("{} {} %", format_size(used), used_percent(used, size));
}

std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        auto decoded = base::decode_utf8_at(text, at, base::Utf8::any_form);
        if (!decoded) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        auto [c, length] = *decoded;
        if (escaped_on_terminal(c)) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

// Compares a with the room left above b before adding, so the sum never wraps.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Text already buffered for standard output is written out before this line, so on a shared
// terminal an error never appears ahead of earlier results.
void write_err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string done_text(std::string_view message, bool colour) {
    return fmt::format("{} {}\n", paint(kGreen, "\u2714", colour), shown(message));
}

void done_line(std::string_view message) { write_out(done_text(message, colour().out)); }

// Warnings and failures share the red "volimo:" prefix; a warning also names its subject, which is
// escaped like the message.
std::string warn_text(std::string_view subject, std::string_view message, bool colour) {
    return fmt::format("{} {}: {}\n", paint(kRed, "volimo:", colour), shown(subject), shown(message));
}

void warn_line(std::string_view subject, std::string_view message) {
    write_err(warn_text(subject, message, colour().err));
}

std::string problem_text(std::string_view message, bool colour) {
    return fmt::format("{} {}\n", paint(kYellow, "!", colour), shown(message));
}

void problem_line(std::string_view message) { write_err(problem_text(message, colour().err)); }

std::string failure_text(std::string_view message, bool colour) {
    return fmt::format("{} {}\n", paint(kRed, "volimo:", colour), shown(message));
}

void failure_line(std::string_view message) { write_err(failure_text(message, colour().err)); }

// Cells are escaped before measuring, so widths count the characters as they will appear. Widths
// come from every row, and a row longer than the header widens the vector for its extra columns.
std::string table_text(const std::vector<Row>& given) {
    std::vector<Row> rows = given;
    for (Row& row : rows)
        for (std::string& cell : row) cell = shown(cell);
    std::vector<size_t> widths;
    for (const Row& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size());
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], char_count(row[i]));
    }
    std::string text;
    for (const Row& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 == row.size()) break;
            // widths[i] is at least this cell's count, so the subtraction cannot underflow. A
            // column 6 wide holding "abc" gets 3 + 2 = 5 spaces.
            text.append(widths[i] - char_count(row[i]) + 2, ' ');
        }
        text += '\n';
    }
    return text;
}

void print_table(const std::vector<Row>& rows) { write_out(table_text(rows)); }

std::string json_text(const nlohmann::ordered_json& json) {
    // Indent of two spaces, non-ASCII left as UTF-8 rather than escaped, and invalid UTF-8
    // replaced instead of throwing.
    std::string text = json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The dump escapes C0 controls itself; DEL and C1 controls can stand only
    // inside strings, where their escapes mean the same value.
    std::string out;
    out.reserve(text.size() + 1);
    for (size_t at = 0; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        // At the last byte, next is 0, so a trailing 0xC2 is copied as it is.
        auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
        if (byte == 0x7F) {
            out += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += fmt::format("\\u{:04x}", next);
            ++at;
        } else {
            out += text[at];
        }
    }
    return out + "\n";
}

void print_json(const nlohmann::ordered_json& json) {
    std::string text = json_text(json);
    // Other users' names and paths are in it: on a terminal, none turns it around.
    write_out(::isatty(STDOUT_FILENO) == 1 ? json_for_terminal(text) : text);
}

namespace {

// A size on a screen: in words, or for scripts the exact number of bytes.
std::string size_text(uint64_t bytes, bool exact) { return exact ? fmt::format("{}", bytes) : format_size(bytes); }

std::string memory_text(const protocol::Memory& memory, bool exact) {
    return fmt::format("{} of {} memory available", size_text(memory.available, exact), size_text(memory.total, exact));
}

struct Totals {
    uint64_t size = 0;
    uint64_t used = 0;
};

// Saturating sums keep many large disks from wrapping the totals.
Totals totals_of(const std::vector<protocol::Disk>& disks) {
    Totals totals;
    for (const protocol::Disk& disk : disks) {
        totals.size = saturating_add(totals.size, disk.size);
        totals.used = saturating_add(totals.used, disk.used);
    }
    return totals;
}

// Any access other than all is shown as "me".
const char* access_text(protocol::Access access) { return access == protocol::Access::all ? "all" : "me"; }

// The exact form gives the raw byte count with the same cut percentage.
std::string used_text(uint64_t used, uint64_t size, bool exact) {
    if (!exact) return used_of(used, size);
    return fmt::format("{} {} %", used, used_percent(used, size));
}

}  // namespace

std::string list_screen(const protocol::Status& status, bool bytes) {
    // The OWNER column appears only when some disk belongs to someone other than status.you. Every
    // row then carries owner_name, so the header and rows keep the same number of cells.
    bool owners = std::ranges::any_of(status.disks, [&](const protocol::Disk& d) { return d.owner != status.you; });
    std::vector<Row> rows;
    Row header = {"NAME", "SIZE", "USED", "ACCESS", "STARTUP"};
    if (owners) header.push_back("OWNER");
    header.push_back("MOUNT POINT");
    rows.push_back(std::move(header));
    for (const protocol::Disk& disk : status.disks) {
        Row row = {disk.name, size_text(disk.size, bytes), used_text(disk.used, disk.size, bytes),
                   access_text(disk.access), disk.startup ? "yes" : "no"};
        if (owners) row.push_back(disk.owner_name);
        row.push_back(disk.mount_point);
        rows.push_back(std::move(row));
    }
    // The header stands even over no disks: the line below it says so.
    if (status.disks.empty())
        return table_text(rows) + fmt::format("No RAM disks \u00b7 {}\n", memory_text(status.memory, bytes));
    // The footer sums all disks, including other users' disks.
    Totals totals = totals_of(status.disks);
    return table_text(rows) + fmt::format("{} \u00b7 {} of {} used \u00b7 {}\n", count_of(status.disks.size(), "RAM disk"),
                                          size_text(totals.used, bytes), size_text(totals.size, bytes),
                                          memory_text(status.memory, bytes));
}

std::string status_screen(const protocol::Status& status, bool bytes) {
    Totals totals = totals_of(status.disks);
    std::string text = fmt::format("Memory:     {} available of {}\n", size_text(status.memory.available, bytes),
                                   size_text(status.memory.total, bytes));
    text += fmt::format("RAM disks:  {}, {} together, {} of it used\n", status.disks.size(),
                        size_text(totals.size, bytes), size_text(totals.used, bytes));
    // The 128-bit product keeps total * 3 from overflowing, and the division cuts. With 16 GiB of
    // memory the threshold is 12 GiB, and only totals strictly above it add the warning.
    auto three_quarters = static_cast<uint64_t>(static_cast<unsigned __int128>(status.memory.total) * 3 / 4);
    if (totals.size > three_quarters)
        text += "            more than 75 % of the memory: if they fill up, programs may run short\n";
    // count_if returns a signed count, hence the cast for count_of.
    auto yours = std::ranges::count_if(status.disks, [&](const protocol::Disk& d) { return d.owner == status.you; });
    // The startup figure is the number of entries in status.startup, not a count among the disks.
    text += fmt::format("Yours:      {}, {} at startup\n", count_of(static_cast<uint64_t>(yours), "disk"),
                        status.startup.size());
    text += fmt::format("Daemon:     {}\n", status.daemon_version);
    return text;
}

// One element per disk, in status order; with no disks this gives an empty array.
nlohmann::ordered_json list_json(const protocol::Status& status) {
    auto disks = nlohmann::ordered_json::array();
    for (const protocol::Disk& disk : status.disks) disks.push_back(protocol::to_json(disk));
    return disks;
}

nlohmann::ordered_json status_json(const protocol::Status& status) { return protocol::to_json(status); }

}  // namespace cli
