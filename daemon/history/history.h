// The usage history: minute by minute for the last day, the machine's memory
// and what each RAM disk held, kept in memory behind a lock of its own and in
// "usage-history.json" across restarts. The "history" request draws a chart
// of the last hours from it, and for each of the caller's disks the most it
// held and a size that would have done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/answer.h"
#include "protocol/records.h"

namespace volimod {

struct Daemon;

inline constexpr const char* kHistoryPath = "/var/lib/volimo/usage-history.json";
// A day of minutes: older ones are dropped as each sample comes in.
inline constexpr uint64_t kHistorySpanSeconds = 86400;
// One owner's names beyond this are not recorded, so a user who makes disk
// after disk under new names cannot grow the daemon's memory without end.
inline constexpr size_t kMaxHistoryNamesPerOwner = 256;
inline constexpr unsigned kSamplesPerSave = 10;
inline constexpr unsigned kSampleIntervalSeconds = 60;
// The sizes that "would do" are whole steps of 256 MiB.
inline constexpr uint64_t kEnoughStep = 268435456;
inline constexpr size_t kMaxHistorySummaries = 64;

// A disk is known by its owner and name: one renamed, or made again under
// the same name, continues or starts a line accordingly.
struct HistoryDisk {
    uint32_t owner = 0;
    std::string name;

    bool operator==(const HistoryDisk&) const = default;
};

struct DiskUse {
    uint32_t disk = 0;  // position in UsageHistory::disks
    uint64_t bytes = 0;

    bool operator==(const DiskUse&) const = default;
};

struct Minute {
    uint64_t time = 0;
    uint64_t physical = 0;
    uint64_t available = 0;
    uint64_t ram_disks = 0;
    std::vector<DiskUse> used;

    bool operator==(const Minute&) const = default;
};

struct UsageHistory {
    std::vector<HistoryDisk> disks;  // a minute refers to a disk by its position here
    std::vector<Minute> minutes;     // sorted by time, oldest first
    unsigned samples_since_saving = 0;
};

// One disk as the sampler found it.
struct SampledDisk {
    uint32_t owner = 0;
    std::string name;
    uint64_t bytes = 0;
};

// Adds one sample taken at `time`: new disks join the table (within the
// owner's limit), the minute goes in at its place by time, and minutes more
// than a day before it are dropped. ramDisks counts every listed disk.
void add_sample(UsageHistory& history, uint64_t time, const protocol::Memory& memory,
                const std::vector<SampledDisk>& disks);

// Drops the disks no minute refers to and renumbers the rest in their order.
void drop_unreferenced_disks(UsageHistory& history);

// The file's text: compact JSON, keys in the order of the records.
std::string history_text(const UsageHistory& history);
// None when the text is not a history file.
std::optional<UsageHistory> parse_history(std::string_view text);

// The size that would have done for a disk that held at most `peak_used`:
// a fifth more and a byte, rounded up to whole steps, at least one step.
uint64_t enough_for(uint64_t peak_used);

// The answer for `caller` over the minutes from `hours` before `now` to `now`.
protocol::answer::History history_answer(const UsageHistory& history, uint32_t caller, uint64_t now,
                                         uint32_t hours);

// The real-time clock in whole seconds; 0 before 1970.
uint64_t seconds_now();

// ---- with the daemon's state

// Loads "usage-history.json" at start: missing, unreadable or damaged gives
// an empty history, without a message.
void load_usage_history(Daemon& daemon);
// Takes one sample of the disks and the memory; every 10th saves the file.
void sample_usage(Daemon& daemon);
// Writes the file now (the sampler, and the stop). A failure is logged and
// the history stays in memory.
void save_usage_history(Daemon& daemon);
// The sampler thread's body: a sample every 60 seconds, the first 60 seconds
// after it starts.
[[noreturn]] void run_usage_sampler(Daemon& daemon);
// The "history" request's answer for the calling user.
protocol::answer::History usage_history_for(Daemon& daemon, uint32_t caller, uint32_t hours);

}  // namespace volimod
