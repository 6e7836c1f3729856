/*
 * Keeps the per-minute record of memory and RAM-disk use, saves it as JSON and builds answers from
 * it. The sampler thread sleeps, then sample_usage lists the disks under the registry lock, reads
 * memory and the clock, and only then takes history_lock to add the minute. Every kSamplesPerSave
 * samples, save_locked prunes the disk table, makes the text and writes the file. Minutes refer to
 * disks by their position in history.disks and are kept sorted by time, so both table and order
 * must survive every change. parse_history and history_text are the file's round trip.
 */
#include "daemon/history/history.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/vfs.h>
#include <thread>

#include "base/atomic_file.h"
#include "base/file_system_space.h"
#include "base/log.h"
#include "daemon/disks/memory.h"
#include "daemon/state.h"

namespace volimod {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Clamps instead of wrapping; for example a = max - 5 and b = 10 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// The only ordering used by the sort and by every binary search here; minutes with equal times
// count as equivalent.
bool before_by_time(const Minute& a, const Minute& b) { return a.time < b.time; }

// The table position of (owner, name), added at the end when new and the
// owner has room; none when the owner's names are used up.
std::optional<uint32_t> position_of(std::vector<HistoryDisk>& table, const SampledDisk& disk) {
    // Counts this owner's other names while looking for the name. For example, an owner who
    // already has 256 names gets none for a 257th, and that disk is then missing from the minute's
    // used list.
    size_t owned = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].owner != disk.owner) continue;
        if (table[i].name == disk.name) return static_cast<uint32_t>(i);
        ++owned;
    }
    if (owned >= kMaxHistoryNamesPerOwner) return std::nullopt;
    table.push_back(HistoryDisk{disk.owner, disk.name});
    return static_cast<uint32_t>(table.size() - 1);
}

// Accepts only a JSON unsigned integer that fits T. A negative, a fractional or a too-large value
// fails; for example 4294967296 fails for uint32_t.
template <class T>
bool read_unsigned(const nlohmann::json& value, T& out) {
    if (!value.is_number_unsigned()) return false;
    auto number = value.get<uint64_t>();
    if (number > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(number);
    return true;
}

template <class T>
bool read_field(const nlohmann::json& object, const char* key, T& out) {
    // A missing key fails just like a bad value, so every field read this way is required.
    auto found = object.find(key);
    return found != object.end() && read_unsigned(*found, out);
}

// A disk needs both an unsigned owner and a string name; any other keys are ignored.
std::optional<HistoryDisk> read_disk(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    HistoryDisk disk;
    auto name = json.find("name");
    if (!read_field(json, "owner", disk.owner)) return std::nullopt;
    if (name == json.end() || !name->is_string()) return std::nullopt;
    disk.name = name->get<std::string>();
    return disk;
}

// A minute is rejected whole if any field or any pair in used is bad; parse_history then rejects
// the whole file.
std::optional<Minute> read_minute(const nlohmann::json& json, size_t disks) {
    if (!json.is_object()) return std::nullopt;
    Minute minute;
    if (!read_field(json, "time", minute.time) || !read_field(json, "physical", minute.physical) ||
        !read_field(json, "available", minute.available) || !read_field(json, "ramDisks", minute.ram_disks))
        return std::nullopt;
    auto used = json.find("used");
    if (used == json.end() || !used->is_array()) return std::nullopt;
    for (const auto& pair : *used) {
        if (!pair.is_array() || pair.size() != 2) return std::nullopt;
        DiskUse use;
        if (!read_unsigned(pair[0], use.disk) || !read_unsigned(pair[1], use.bytes)) return std::nullopt;
        // A position outside the table would make every later answer wrong.
        if (use.disk >= disks) return std::nullopt;
        minute.used.push_back(use);
    }
    return minute;
}

// The same hours back from `now`, never before 1970.
uint64_t span_start(uint64_t now, uint32_t hours) {
    // The product is computed in 64 bits, so even the largest uint32_t hours cannot overflow. For
    // example, now = 1000 and hours = 1 gives back = 3600 > 1000, so the start is 0.
    uint64_t back = static_cast<uint64_t>(hours) * 3600;
    return back > now ? 0 : now - back;
}

std::vector<SampledDisk> list_sampled_disks(Daemon& daemon) {
    std::vector<SampledDisk> listed;
    // The registry lock is held across the refresh and every disk's space query, because record is
    // read from daemon.disks.
    std::lock_guard lock(daemon.registry);
    // A mount table that cannot be read lists no disks for this minute.
    auto refreshed = refresh_disks(daemon.disks);
    if (!refreshed) return listed;
    std::vector<const MatchedDisk*> order;
    for (const MatchedDisk& disk : refreshed->disks) order.push_back(&disk);
    // Sorting by index lists the disks in record order, whatever order the mount table gave them
    // in.
    std::ranges::stable_sort(order, {}, &MatchedDisk::index);
    for (const MatchedDisk* disk : order) {
        const DiskRecord& record = daemon.disks.disks[disk->index];
        auto space = base::file_system_space(record.root.get());
        // A disk whose figures cannot be read is left out rather than shown empty.
        if (!space) continue;
        listed.push_back(SampledDisk{record.owner, disk_name_of(disk->entry.mount_point), space->used});
    }
    return listed;
}

// Saving with the history lock held: the text is made under it, then the
// file's own lock is taken and the history let go, so sampling never waits
// for the disk and two savers never write the file at once.
void save_locked(Daemon& daemon, std::unique_lock<std::mutex> history_lock) {
    // Pruning first keeps disks that no minute mentions out of the file. The counter is reset even
    // if the write then fails, so the next attempt comes kSamplesPerSave samples later.
    drop_unreferenced_disks(daemon.history);
    daemon.history.samples_since_saving = 0;
    std::string text = history_text(daemon.history);
    // history_writing is taken before history_lock is let go. A second saver can make a newer text
    // only after that, and then waits for the file lock, so the file ends with the newest text.
    std::lock_guard writing(daemon.history_writing);
    history_lock.unlock();
    if (auto written = daemon.history_file.write(text); !written)
        base::log_error("the usage history cannot be saved: {}", written.error().message);
}

}  // namespace

void add_sample(UsageHistory& history, uint64_t time, const protocol::Memory& memory,
                const std::vector<SampledDisk>& disks) {
    // physical takes the memory total; ram_disks starts at zero and is summed below.
    Minute minute{time, memory.total, memory.available, 0, {}};
    for (const SampledDisk& disk : disks) {
        // Every listed disk is counted here, even one the owner's name limit keeps out of the used
        // list.
        minute.ram_disks = saturating_add(minute.ram_disks, disk.bytes);
        if (auto position = position_of(history.disks, disk)) minute.used.push_back(DiskUse{*position, disk.bytes});
    }
    // After minutes of the same time, so a clock set back keeps every sample.
    auto place = std::upper_bound(history.minutes.begin(), history.minutes.end(), minute, before_by_time);
    history.minutes.insert(place, std::move(minute));
    // The guard keeps time - kHistorySpanSeconds from wrapping. For example, time = 100000 keeps
    // minutes from 13600 on, including one at exactly 13600.
    if (time > kHistorySpanSeconds) {
        Minute oldest_kept{time - kHistorySpanSeconds, 0, 0, 0, {}};
        auto keep = std::lower_bound(history.minutes.begin(), history.minutes.end(), oldest_kept, before_by_time);
        history.minutes.erase(history.minutes.begin(), keep);
    }
}

// Relies on every use.disk being below disks.size(). For example, with disks [A, B, C] where only
// A and C are used, A stays 0, C becomes 1 and B is gone.
void drop_unreferenced_disks(UsageHistory& history) {
    std::vector<bool> referred(history.disks.size(), false);
    for (const Minute& minute : history.minutes)
        for (const DiskUse& use : minute.used) referred[use.disk] = true;
    // Entries for dropped disks stay 0 but are never read, since no use points at them.
    std::vector<uint32_t> renumbered(history.disks.size(), 0);
    std::vector<HistoryDisk> kept;
    for (size_t i = 0; i < history.disks.size(); ++i) {
        if (!referred[i]) continue;
        renumbered[i] = static_cast<uint32_t>(kept.size());
        kept.push_back(std::move(history.disks[i]));
    }
    history.disks = std::move(kept);
    for (Minute& minute : history.minutes)
        for (DiskUse& use : minute.used) use.disk = renumbered[use.disk];
}

// ordered_json keeps keys in insertion order. dump(-1) writes the text with no whitespace, and
// invalid UTF-8 in a name is replaced instead of throwing.
std::string history_text(const UsageHistory& history) {
    nlohmann::ordered_json disks = nlohmann::ordered_json::array();
    for (const HistoryDisk& disk : history.disks) {
        nlohmann::ordered_json item;
        item["owner"] = disk.owner;
        item["name"] = disk.name;
        disks.push_back(std::move(item));
    }
    nlohmann::ordered_json minutes = nlohmann::ordered_json::array();
    for (const Minute& minute : history.minutes) {
        nlohmann::ordered_json item;
        item["time"] = minute.time;
        item["physical"] = minute.physical;
        item["available"] = minute.available;
        item["ramDisks"] = minute.ram_disks;
        nlohmann::ordered_json used = nlohmann::ordered_json::array();
        for (const DiskUse& use : minute.used) used.push_back(nlohmann::ordered_json::array({use.disk, use.bytes}));
        item["used"] = std::move(used);
        minutes.push_back(std::move(item));
    }
    nlohmann::ordered_json out;
    out["disks"] = std::move(disks);
    out["minutes"] = std::move(minutes);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<UsageHistory> parse_history(std::string_view text) {
    // With exceptions off, bad JSON gives a discarded value instead of throwing.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto disks = json.find("disks");
    auto minutes = json.find("minutes");
    if (disks == json.end() || !disks->is_array() || minutes == json.end() || !minutes->is_array())
        return std::nullopt;
    UsageHistory history;
    // The disks are read before the minutes because read_minute checks each position against the
    // disk count.
    for (const auto& item : *disks) {
        auto disk = read_disk(item);
        if (!disk) return std::nullopt;
        history.disks.push_back(std::move(*disk));
    }
    for (const auto& item : *minutes) {
        auto minute = read_minute(item, history.disks.size());
        if (!minute) return std::nullopt;
        history.minutes.push_back(std::move(*minute));
    }
    // The answers find their span by binary search.
    std::ranges::stable_sort(history.minutes, before_by_time);
    return history;
}

// For example, a peak of 1000000000 grows to 1200000000, plus one is 1200000001. That is 4 steps
// and 126258177 more, so it rounds up to 5 steps, 1342177280. A peak of 0 gives 1, which rounds to
// one step.
uint64_t enough_for(uint64_t peak_used) {
    double grown = std::floor(static_cast<double>(peak_used) * 1.2);
    // 2^64 itself is the first double that no longer fits.
    uint64_t enough = grown >= 18446744073709551616.0 ? kMaxU64 : saturating_add(static_cast<uint64_t>(grown), 1);
    // Rounding up near the top saturates at kMaxU64 instead of wrapping.
    if (uint64_t rest = enough % kEnoughStep; rest != 0) enough = saturating_add(enough - rest, kEnoughStep);
    return std::max(enough, kEnoughStep);
}

protocol::answer::History history_answer(const UsageHistory& history, uint32_t caller, uint64_t now,
                                         uint32_t hours) {
    Minute first{span_start(now, hours), 0, 0, 0, {}};
    Minute last{now, 0, 0, 0, {}};
    // Together the two bounds select the minutes from the span start to now, both ends included.
    // Minutes stamped after now, after a clock set back, are left out.
    auto begin = std::lower_bound(history.minutes.begin(), history.minutes.end(), first, before_by_time);
    auto end = std::upper_bound(begin, history.minutes.end(), last, before_by_time);

    protocol::answer::History answer;
    // Keyed by name: the caller's disks are told apart by name alone.
    std::map<std::string, uint64_t> peaks;
    // Every minute in the span becomes a sample, but only the caller's disks feed the peaks.
    for (auto minute = begin; minute < end; ++minute) {
        protocol::UsageSample sample;
        sample.time = minute->time;
        sample.physical = minute->physical;
        sample.available = minute->available;
        sample.ram_disks = minute->ram_disks;
        answer.samples.push_back(std::move(sample));
        for (const DiskUse& use : minute->used) {
            const HistoryDisk& disk = history.disks[use.disk];
            if (disk.owner != caller) continue;
            // A name's first use inserts 0, so max gives its first figure.
            uint64_t& peak = peaks[disk.name];
            peak = std::max(peak, use.bytes);
        }
    }
    // The map iterates in name order, so the summaries start out sorted by name.
    for (const auto& [name, peak] : peaks)
        answer.disks.push_back(protocol::DiskSummary{name, peak, enough_for(peak), std::nullopt});
    // With more than 64 names, the 64 largest peaks are kept. Since the list was in name order and
    // the sort is stable, ties keep the earlier name. The list is then put back in name order.
    if (answer.disks.size() > kMaxHistorySummaries) {
        std::ranges::stable_sort(answer.disks, std::greater{}, &protocol::DiskSummary::peak_used);
        answer.disks.resize(kMaxHistorySummaries);
    }
    std::ranges::stable_sort(answer.disks, {}, &protocol::DiskSummary::name);
    return answer;
}

uint64_t seconds_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A time before 1970 (negative tv_sec) gives 0.
    return now.tv_sec > 0 ? static_cast<uint64_t>(now.tv_sec) : 0;
}

void load_usage_history(Daemon& daemon) {
    std::lock_guard lock(daemon.history_lock);
    // Runs under history_lock. A text that does not parse returns false and leaves the history
    // empty.
    base::load_state_file(daemon.history_file.path(), [&](std::string_view text) {
        auto history = parse_history(text);
        if (!history) return false;
        daemon.history = std::move(*history);
        // Only a file that was read stands for the value: a damaged one
        // (now set aside) is replaced at the next save even while empty.
        daemon.history_file.loaded(history_text(daemon.history));
        return true;
    });
}

void sample_usage(Daemon& daemon) {
    // The disks, the memory and the time are all read before history_lock is taken, so a slow
    // space query never holds up answers from the history.
    std::vector<SampledDisk> disks = list_sampled_disks(daemon);
    protocol::Memory memory = read_memory();
    uint64_t time = seconds_now();
    std::unique_lock lock(daemon.history_lock);
    add_sample(daemon.history, time, memory, disks);
    // The 10th sample since the last save saves, and save_locked resets the count. The lock is
    // moved in, and save_locked lets it go before writing.
    if (++daemon.history.samples_since_saving >= kSamplesPerSave) save_locked(daemon, std::move(lock));
}

// Saves whatever the count, for example at stop.
void save_usage_history(Daemon& daemon) { save_locked(daemon, std::unique_lock(daemon.history_lock)); }

void run_usage_sampler(Daemon& daemon) {
    for (;;) {
        // Sleeping first means the first sample comes one interval after the thread starts.
        std::this_thread::sleep_for(std::chrono::seconds(kSampleIntervalSeconds));
        sample_usage(daemon);
    }
}

protocol::answer::History usage_history_for(Daemon& daemon, uint32_t caller, uint32_t hours) {
    // The time is read before the lock, so the span ends at the moment the request came in.
    uint64_t now = seconds_now();
    std::lock_guard lock(daemon.history_lock);
    return history_answer(daemon.history, caller, now, hours);
}

}  // namespace volimod
