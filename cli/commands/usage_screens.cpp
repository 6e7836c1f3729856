/*
 * Turns records already fetched into the text and JSON screens of history, top and space, with no
 * asking or reading of its own. history_screen reduces the samples to a peak of RAM-disk use and a
 * low of free memory, and adds a table of disk summaries. top_screen pairs each disk of the newer
 * status with the disk of the same id in the older one, and change_text turns the difference into
 * a signed rate. The space functions order the entries read from a disk, turn the folder argument
 * into a path below the mount point and cut the list to a count. Tables are built as rows, header
 * first, and rendered by table_text.
 */
#include "cli/commands/usage_screens.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/output.h"
#include "protocol/json.h"

namespace cli {

std::string history_screen(const protocol::answer::History& history, uint32_t hours) {
    if (history.samples.empty()) return "No history yet: the daemon records a sample a minute.\n";
    // held starts at 0 and lowest_free at UINT64_MAX so the first sample sets both; the empty case
    // has already returned, so UINT64_MAX never reaches the screen.
    uint64_t held = 0;
    uint64_t lowest_free = UINT64_MAX;
    for (const protocol::UsageSample& sample : history.samples) {
        held = std::max(held, sample.ram_disks);
        lowest_free = std::min(lowest_free, sample.available);
    }
    std::string text = fmt::format("Last {} h, {} samples: RAM disks held up to {}; free memory as low as {}\n", hours,
                                   history.samples.size(), format_size(held), format_size(lowest_free));
    if (history.disks.empty()) return text;
    std::vector<Row> rows{{"DISK", "PEAK USE", "WOULD DO"}};
    for (const protocol::DiskSummary& disk : history.disks)
        rows.push_back({disk.name, format_size(disk.peak_used), format_size(disk.enough)});
    return text + "\n" + table_text(rows);
}

nlohmann::ordered_json history_json(const protocol::answer::History& history) {
    nlohmann::ordered_json samples = nlohmann::ordered_json::array();
    for (const protocol::UsageSample& sample : history.samples) samples.push_back(protocol::to_json(sample));
    nlohmann::ordered_json disks = nlohmann::ordered_json::array();
    for (const protocol::DiskSummary& disk : history.disks) disks.push_back(protocol::to_json(disk));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["samples"] = std::move(samples);
    out["disks"] = std::move(disks);
    return out;
}

// Example: 1000 bytes before and 3000 now over 2 s gives "+" with format_rate(2000, 2). Comparing
// first means the unsigned subtraction is always the larger minus the smaller.
std::string change_text(std::optional<uint64_t> used_before, uint64_t used_now, double seconds) {
    if (!used_before) return "-";
    if (*used_before == used_now) return "0 B/s";
    if (used_now > *used_before) return "+" + format_rate(used_now - *used_before, seconds);
    return "-" + format_rate(*used_before - used_now, seconds);
}

std::string top_screen(const protocol::Status& before, const protocol::Status& now, double seconds) {
    std::vector<Row> rows{{"DISK", "USED", "CHANGE", "SIZE"}};
    for (const protocol::Disk& disk : now.disks) {
        std::optional<uint64_t> used_before;
        // Disks are matched by id, not by name; a disk with no match in the older status shows "-"
        // as its change.
        for (const protocol::Disk& old : before.disks)
            if (old.id == disk.id) used_before = old.used;
        rows.push_back({disk.name, used_of(disk.used, disk.size), change_text(used_before, disk.used, seconds),
                        format_size(disk.size)});
    }
    return table_text(rows) + fmt::format("{} \u00b7 {} of {} memory available\n",
                                          count_of(now.disks.size(), "RAM disk"),
                                          format_size(now.memory.available), format_size(now.memory.total));
}

void sort_space_entries(std::vector<SpaceEntry>& entries) {
    // Example with equal sizes: "b" against "é", whose first byte is 0xC3. As unsigned bytes "b"
    // sorts first, while signed chars would put "é" first.
    std::sort(entries.begin(), entries.end(), [](const SpaceEntry& a, const SpaceEntry& b) {
        if (a.size != b.size) return a.size > b.size;
        // std::string compares as char, which may be signed: compare bytes.
        return std::lexicographical_compare(
            a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
}

std::string space_relative(const std::optional<std::string>& folder) {
    if (!folder) return {};
    // Every leading slash goes: "//a/b" gives "a/b", and "/" or "///" give empty, which means the
    // mount point itself; trailing slashes stay.
    size_t start = folder->find_first_not_of('/');
    return start == std::string::npos ? std::string{} : folder->substr(start);
}

std::string space_folder_text(const std::string& mount_point, const std::optional<std::string>& folder) {
    std::string relative = space_relative(folder);
    // Example: mount point /mnt/x with folder /logs gives /mnt/x/logs.
    if (relative.empty()) return mount_point;
    return mount_point + "/" + relative;
}

std::string space_screen(const std::vector<SpaceEntry>& entries, uint64_t count) {
    std::vector<Row> rows{{"SIZE", "NAME"}};
    // count may exceed the number of entries, so it is capped. With count 0 only the header is
    // drawn, and every entry is counted in the "... and N more" line.
    size_t shown = static_cast<size_t>(std::min<uint64_t>(count, entries.size()));
    for (size_t i = 0; i < shown; ++i)
        rows.push_back({format_size(entries[i].size), entries[i].name + (entries[i].is_folder ? "/" : "")});
    std::string text = table_text(rows);
    if (entries.size() > shown) text += fmt::format("... and {} more\n", entries.size() - shown);
    return text;
}

nlohmann::ordered_json space_json(const std::vector<SpaceEntry>& entries, uint64_t count) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Same cap as the screen, but the JSON gives no count of the entries left out.
    size_t shown = static_cast<size_t>(std::min<uint64_t>(count, entries.size()));
    for (size_t i = 0; i < shown; ++i) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["name"] = entries[i].name;
        entry["size"] = entries[i].size;
        entry["isFolder"] = entries[i].is_folder;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace cli
