// The records that travel between the two programs, field for field as the
// protocol declares them. Their JSON mapping lives in records.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace protocol {

// The protocol version both programs speak.
inline constexpr uint32_t kVersion = 1;
enum class Access { me, all };

// Names one disk: its ID, or a text that the daemon resolves as an ID in
// decimal, a folder (when it begins with "/"), or a name.
struct DiskRef {
    std::variant<uint64_t, std::string> value;

    // The disk as the request named it: an ID as its decimal digits.
    std::string text() const;
    bool operator==(const DiskRef&) const = default;
};

struct DiskSpec {
    std::string name;
    uint64_t size = 0;
    Access access = Access::me;
    std::optional<std::string> folder;
    std::vector<std::string> folders;
    std::optional<std::string> seed;
    bool keep_files = false;
    uint32_t copies = 2;

    bool operator==(const DiskSpec&) const = default;
};

// A configure request's changes; an absent field leaves that setting alone.
struct DiskChange {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> folders;
    std::optional<bool> startup;
    std::optional<std::string> seed;
    std::optional<bool> keep_files;
    std::optional<uint32_t> copies;

    bool operator==(const DiskChange&) const = default;
};

struct Memory {
    uint64_t total = 0;
    uint64_t available = 0;
    uint64_t kernel = 0;

    bool operator==(const Memory&) const = default;
};

struct Kept {
    uint32_t copies = 2;
    std::optional<uint64_t> last_saved;
    bool on_hold = false;
    std::optional<std::string> save_error;

    bool operator==(const Kept&) const = default;
};

struct Disk {
    uint64_t id = 0;
    std::string name;
    std::string mount_point;
    uint64_t size = 0;
    uint64_t used = 0;
    Access access = Access::me;
    uint32_t owner = 0;
    std::string owner_name;
    bool startup = false;
    bool yours = false;
    bool at_folder = false;
    std::vector<std::string> folders;
    std::optional<std::string> seed;
    std::optional<std::string> seed_problem;
    std::string key;
    std::optional<Kept> kept;
    uint64_t root_space = 0;

    bool operator==(const Disk&) const = default;
};

struct StartupDisk {
    DiskSpec spec;
    bool mounted = false;
    bool making = false;
    std::string mount_point;
    std::string key;
    std::optional<Kept> kept;

    bool operator==(const StartupDisk&) const = default;
};

struct SavedCopy {
    uint32_t number = 0;
    std::optional<uint64_t> id;
    uint64_t saved_at = 0;
    uint64_t disk_size = 0;
    uint64_t file_size = 0;

    bool operator==(const SavedCopy&) const = default;
};

// Why a disk's copies went on hold: the copy that could not be brought back
// (its number and when it was saved) and the failure.
struct HoldReason {
    uint32_t copy = 0;
    uint64_t saved_at = 0;
    std::string reason;

    bool operator==(const HoldReason&) const = default;
};

struct UsageSample {
    uint64_t time = 0;
    uint64_t physical = 0;
    uint64_t available = 0;
    uint64_t ram_disks = 0;
    uint64_t read = 0;
    uint64_t written = 0;
    std::map<std::string, uint64_t> disk_use;
    std::map<std::string, uint64_t> disk_activity;

    bool operator==(const UsageSample&) const = default;
};

struct DiskSummary {
    std::string name;
    uint64_t peak_used = 0;
    uint64_t enough = 0;
    std::optional<uint64_t> peak_activity;

    bool operator==(const DiskSummary&) const = default;
};

struct Status {
    std::string daemon_version;
    uint32_t you = 0;
    std::string your_name;
    Memory memory;
    std::vector<Disk> disks;
    std::vector<StartupDisk> startup;
    std::string own_folder;
    std::string shared_folder;
    uint32_t save_minutes = 10;

    bool operator==(const Status&) const = default;
};

}  // namespace protocol
