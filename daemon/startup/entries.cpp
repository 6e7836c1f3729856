/*
 * Turns startup entries to and from the JSON array of "startup.json", makes the random keys that
 * tell entries apart, and writes a state file only when its text changes. load_entries reads
 * through base::load_state_file, then records the text of the loaded entries so that an unchanged
 * write is skipped, and only then gives keyless entries a key. The fields held in memory only are
 * never written or read.
 */
#include "daemon/startup/entries.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/sys.h"
#include "protocol/json.h"

namespace volimod {

namespace {

nlohmann::ordered_json entry_json(const Entry& entry) {
    nlohmann::ordered_json out;
    out["owner"] = entry.owner;
    out["spec"] = protocol::disk_spec_to_json(entry.spec);
    out["key"] = entry.key;
    // Optional fields are written only when set, and onHold only when true, so that the reader's
    // defaults give them back.
    if (entry.last_saved) out["lastSaved"] = *entry.last_saved;
    if (entry.on_hold) out["onHold"] = true;
    if (entry.hold_reason) out["holdReason"] = protocol::to_json(*entry.hold_reason);
    return out;
}

template <class T>
bool read_unsigned(const nlohmann::json& value, T& out) {
    if (!value.is_number_unsigned()) return false;
    auto number = value.get<uint64_t>();
    // A number that does not fit T fails: 4294967296 read as a uint32_t owner is refused.
    if (number > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(number);
    return true;
}

// Owner and spec are required. Any present field of the wrong type fails the whole entry, and in
// parse_entries the whole file.
std::optional<Entry> read_entry(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    Entry entry;
    auto owner = json.find("owner");
    auto spec = json.find("spec");
    if (owner == json.end() || !read_unsigned(*owner, entry.owner)) return std::nullopt;
    if (spec == json.end()) return std::nullopt;
    auto read_spec = protocol::disk_spec_from_json(*spec);
    if (!read_spec) return std::nullopt;
    entry.spec = std::move(*read_spec);
    if (auto key = json.find("key"); key != json.end()) {
        if (!key->is_string()) return std::nullopt;
        entry.key = key->get<std::string>();
    }
    if (auto saved = json.find("lastSaved"); saved != json.end()) {
        uint64_t value;
        if (!read_unsigned(*saved, value)) return std::nullopt;
        entry.last_saved = value;
    }
    if (auto hold = json.find("onHold"); hold != json.end()) {
        if (!hold->is_boolean()) return std::nullopt;
        entry.on_hold = hold->get<bool>();
    }
    // Only ever told, never acted on: one that does not read is left out
    // rather than cost the entry.
    if (auto why = json.find("holdReason"); why != json.end()) {
        protocol::HoldReason reason;
        if (protocol::read_json(*why, reason)) entry.hold_reason = std::move(reason);
    }
    return entry;
}

}  // namespace

std::string entries_text(const std::vector<Entry>& entries) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Entry& entry : entries) array.push_back(entry_json(entry));
    // Invalid UTF-8 in a string is replaced while dumping instead of throwing.
    return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<Entry>> parse_entries(std::string_view text) {
    // Parses without exceptions: bad text gives a discarded value.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return std::nullopt;
    std::vector<Entry> entries;
    for (const auto& item : json) {
        auto entry = read_entry(item);
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

base::Result<std::string> make_key() {
    base::Fd random = TRY(base::sys::open_at(AT_FDCWD, "/dev/urandom", O_RDONLY));
    unsigned char bytes[16];
    // A read that ends before 16 bytes counts as a failure (ENODATA), so a short key is never
    // made.
    if (TRY(base::sys::read_exact(random.get(), bytes, sizeof bytes)) < sizeof bytes)
        return std::unexpected(base::Error::system(ENODATA));
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : bytes) {
        // Each byte gives two digits, high nibble first: the byte 0xA7 becomes "a7".
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    return key;
}

base::Result<void> StateFile::write(const std::string& text) {
    if (written_ && *written_ == text) return {};
    // Other users' startup disks are theirs to know: root alone reads the state.
    TRY(base::atomic_replace(path_, text, base::FileModes{0600, 0700}));
    written_ = text;
    return {};
}

LoadedEntries load_entries(StateFile& file) {
    LoadedEntries loaded;
    base::load_state_file(file.path(), [&](std::string_view text) {
        auto entries = parse_entries(text);
        if (!entries) return false;
        loaded.entries = std::move(*entries);
        return true;
    });
    // The recorded text is the loaded entries written out again, not the file's bytes. A file that
    // differs only in layout is rewritten at the next write, and an unreadable one records the
    // text of an empty array.
    file.loaded(entries_text(loaded.entries));
    for (Entry& entry : loaded.entries) {
        if (!entry.key.empty()) continue;
        // A key that cannot be made leaves that entry keyless and keys_added unchanged.
        if (auto key = make_key()) {
            entry.key = std::move(*key);
            loaded.keys_added = true;
        }
    }
    return loaded;
}

}  // namespace volimod
