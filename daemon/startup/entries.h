// The startup entries and their file, "startup.json": which disks to make at
// each start, for whom, and the bookkeeping of their kept files.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/disks/change_log.h"
#include "protocol/records.h"

namespace volimod {

// What the last save or bring-back of a kept disk left behind, to decide
// whether the next save can be spared. Held in memory only.
struct SaveReference {
    bool clock_watched = false;
    uint64_t clock_generation = 0;
    timespec time{};  // the coarse real-time clock when that save began
    // Where the disk's change log stood just before: when it stands there
    // still, nothing changed and no walk is needed.
    std::optional<ChangeMark> changes;
};

struct Entry {
    uint32_t owner = 0;
    protocol::DiskSpec spec;
    std::string key;
    std::optional<uint64_t> last_saved;
    bool on_hold = false;
    // Why, while on hold: told to the user, whose copies they are, where the
    // daemon's log is root's to read.
    std::optional<protocol::HoldReason> hold_reason;

    // The rest is held in memory only, never written.
    // Why the last saving failed, until a later one succeeds.
    std::optional<std::string> save_error;
    std::optional<SaveReference> reference;
    // Some program mapped a file of the disk shared, for writing, at the
    // last save: its writes since may show neither in the log nor in times.
    bool mapped = false;
    // Monotonic time of the last save or look, successful or not.
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
};

// The file's text: a pretty array, two spaces, no final newline.
std::string entries_text(const std::vector<Entry>& entries);
// None when the text is not a valid entries file.
std::optional<std::vector<Entry>> parse_entries(std::string_view text);

// A new key: 16 bytes of /dev/urandom as 32 lower-case hexadecimal digits.
base::Result<std::string> make_key();

// A state file of the daemon's, written only when its text changes.
class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // Notes the text the file holds now (after loading), so that writing the
    // same value again is skipped.
    void loaded(std::string text) { written_ = std::move(text); }
    base::Result<void> write(const std::string& text);

private:
    std::string path_;
    std::optional<std::string> written_;
};

struct LoadedEntries {
    std::vector<Entry> entries;
    bool keys_added = false;
};

// Loads "startup.json" at start: missing is empty, unreadable set aside.
// Entries without a key get one; the caller writes the file again when any
// was added (and says nothing when that fails).
LoadedEntries load_entries(StateFile& file);

}  // namespace volimod
