// The JSON mapping of every record, each writer beside its reader so the two
// stay in step.
#include <limits>

#include "base/error.h"
#include "protocol/fields.h"

namespace protocol {

namespace {

// These texts follow the name of the value being read, as in "is not a boolean". Returning
// std::unexpected lets each reader hand back a failed ReadResult in one line.
std::unexpected<std::string> wrong(std::string_view what) { return std::unexpected(std::string(what)); }

// A JSON integer that is not negative; "-0" counts as 0. Floats never do,
// not even 1.0, and numbers beyond 64 bits arrive as floats.
std::optional<uint64_t> unsigned_of(const Json& json) {
    // A JSON value read as an unsigned number is taken as it is. A signed integer is taken only
    // when it is zero or more, which covers "-0".
    if (json.is_number_unsigned()) return json.get<uint64_t>();
    // For example, -5 gives nullopt, and 1.0 gives nullopt because it is a float and not an
    // integer.
    if (json.is_number_integer() && json.get<int64_t>() >= 0) return static_cast<uint64_t>(json.get<int64_t>());
    return std::nullopt;
}

// Each record reader checks this before building Fields, so a value that is not an object fails
// once, before any key is looked up.
ReadResult need_object(const Json& json) {
    if (!json.is_object()) return wrong("is not an object");
    return {};
}

template <class T>
void put_when(Out& out, const char* key, const std::optional<T>& value) {
    // An absent optional writes no key at all, not null. An optional holding an empty value is
    // still written.
    if (value) out[key] = *value;
}

void put_texts(Out& out, const char* key, const std::vector<std::string>& texts) {
    // An empty list writes no key. The readers read these keys with want.
    if (!texts.empty()) out[key] = texts;
}

void put_kept(Out& out, const std::optional<Kept>& kept) {
    if (kept) out["kept"] = to_json(*kept);
}

template <class T>
Out array_of(const std::vector<T>& items) {
    // Starting from Out::array() makes an empty vector come out as [], not null. The readers need
    // "disks" and "startup", so they must always be present.
    Out array = Out::array();
    // Each item goes through its own to_json overload.
    for (const T& item : items) array.push_back(to_json(item));
    return array;
}

}  // namespace

// ----- plain values

ReadResult read_json(const Json& json, uint64_t& out) {
    auto value = unsigned_of(json);
    // Floats and negative numbers are rejected here, as well as anything that is not a number.
    if (!value) return wrong("is not an unsigned 64-bit integer");
    out = *value;
    return {};
}

ReadResult read_json(const Json& json, uint32_t& out) {
    auto value = unsigned_of(json);
    // The 64-bit value is range-checked before narrowing. For example, 4294967295 is accepted and
    // 4294967296 is rejected.
    if (!value || *value > std::numeric_limits<uint32_t>::max()) return wrong("is not an unsigned 32-bit integer");
    out = static_cast<uint32_t>(*value);
    return {};
}

ReadResult read_json(const Json& json, bool& out) {
    if (!json.is_boolean()) return wrong("is not a boolean");
    out = json.get<bool>();
    return {};
}

ReadResult read_json(const Json& json, std::string& out) {
    if (!json.is_string()) return wrong("is not a string");
    out = json.get_ref<const std::string&>();
    return {};
}

ReadResult read_json(const Json& json, std::vector<std::string>& out) {
    if (!json.is_array()) return wrong("is not an array");
    // out is cleared first, so old entries never mix with the new ones. On a bad item partway
    // through, out keeps the items before it: ["a", 1] leaves {"a"} and returns the error.
    out.clear();
    for (const Json& item : json) {
        if (!item.is_string()) return wrong("holds something other than strings");
        out.push_back(item.get_ref<const std::string&>());
    }
    return {};
}

ReadResult read_json(const Json& json, std::map<std::string, uint64_t>& out) {
    if (!json.is_object()) return wrong("is not an object");
    out.clear();
    for (const auto& [name, value] : json.items()) {
        auto number = unsigned_of(value);
        // The error names the key. For example, {"x": -1} gives "\"x\" is not an unsigned 64-bit
        // integer".
        if (!number) return wrong(fmt::format("\"{}\" is not an unsigned 64-bit integer", name));
        out.emplace(name, *number);
    }
    return {};
}

// ----- Access

Out to_json(Access access) { return access == Access::all ? "all" : "me"; }

ReadResult read_json(const Json& json, Access& out) {
    // Only these exact texts are accepted. "ME", a number or null all fall to the error branch.
    if (json == "me") out = Access::me;
    else if (json == "all") out = Access::all;
    else return wrong("is neither \"me\" nor \"all\"");
    return {};
}

// ----- DiskRef

std::string DiskRef::text() const {
    // An ID comes back as its decimal digits, for example 42 gives "42". A text "42" also gives
    // "42", so this cannot tell the two forms apart.
    if (auto id = std::get_if<uint64_t>(&value)) return std::to_string(*id);
    return std::get<std::string>(value);
}

Out to_json(const DiskRef& disk) {
    // The ID stays a JSON number and the text stays a JSON string, so read_json can tell them
    // apart again.
    if (auto id = std::get_if<uint64_t>(&disk.value)) return *id;
    return std::get<std::string>(disk.value);
}

ReadResult read_json(const Json& json, DiskRef& out) {
    // The ID form first, then the text form.
    if (auto id = unsigned_of(json)) {
        // A JSON number 7 becomes the ID 7, but the string "7" stays text. A negative number or a
        // float is not an ID and, not being a string either, reaches the error.
        out.value = *id;
        return {};
    }
    if (json.is_string()) {
        out.value = json.get<std::string>();
        return {};
    }
    return wrong("is neither a disk's ID nor a text");
}

// ----- DiskSpec

Out to_json(const DiskSpec& spec) {
    // name, size, access and copies are always written. folder and seed are written only when set,
    // folders only when not empty, and keepFiles only when true.
    Out out = Out::object();
    out["name"] = spec.name;
    out["size"] = spec.size;
    out["access"] = to_json(spec.access);
    put_when(out, "folder", spec.folder);
    put_texts(out, "folders", spec.folders);
    put_when(out, "seed", spec.seed);
    // A false keep_files writes nothing. This relies on the reader's want leaving the default
    // false in place.
    if (spec.keep_files) out["keepFiles"] = true;
    out["copies"] = spec.copies;
    return out;
}

ReadResult read_json(const Json& json, DiskSpec& out) {
    TRY(need_object(json));
    // Only name and size are required. Read into a fresh DiskSpec, an absent access stays me, and
    // an absent copies stays 2.
    return Fields(json)
        .need("name", out.name)
        .need("size", out.size)
        .want("access", out.access)
        .want("folder", out.folder)
        .want("folders", out.folders)
        .want("seed", out.seed)
        .want("keepFiles", out.keep_files)
        .want("copies", out.copies)
        .result();
}

Out disk_spec_to_json(const DiskSpec& spec) { return to_json(spec); }

std::expected<DiskSpec, std::string> disk_spec_from_json(const Json& json) {
    DiskSpec spec;
    // A failed read hands back the reader's text unchanged.
    TRY(read_json(json, spec));
    return spec;
}

// ----- DiskChange

Out to_json(const DiskChange& change) {
    // Every field is optional, so an empty change is written as {}.
    Out out = Out::object();
    put_when(out, "name", change.name);
    // A present but empty folders list is written as [], unlike DiskSpec's folders. That keeps
    // "set no folders" apart from "leave the folders alone".
    put_when(out, "folders", change.folders);
    put_when(out, "startup", change.startup);
    put_when(out, "seed", change.seed);
    put_when(out, "keepFiles", change.keep_files);
    put_when(out, "copies", change.copies);
    return out;
}

ReadResult read_json(const Json& json, DiskChange& out) {
    TRY(need_object(json));
    return Fields(json)
        .want("name", out.name)
        .want("folders", out.folders)
        .want("startup", out.startup)
        .want("seed", out.seed)
        .want("keepFiles", out.keep_files)
        .want("copies", out.copies)
        .result();
}

// ----- Memory

Out to_json(const Memory& memory) {
    Out out = Out::object();
    out["total"] = memory.total;
    out["available"] = memory.available;
    // kernel is always written, but the reader only wants it.
    out["kernel"] = memory.kernel;
    return out;
}

ReadResult read_json(const Json& json, Memory& out) {
    TRY(need_object(json));
    // A daemon that did not count the kernel's own memory reads as 0.
    return Fields(json).need("total", out.total).need("available", out.available).want("kernel", out.kernel).result();
}

// ----- Kept

Out to_json(const Kept& kept) {
    Out out = Out::object();
    // copies and onHold are always written and required on read. lastSaved and saveError appear
    // only when set.
    out["copies"] = kept.copies;
    put_when(out, "lastSaved", kept.last_saved);
    out["onHold"] = kept.on_hold;
    put_when(out, "saveError", kept.save_error);
    return out;
}

ReadResult read_json(const Json& json, Kept& out) {
    TRY(need_object(json));
    return Fields(json)
        .need("copies", out.copies)
        .want("lastSaved", out.last_saved)
        .need("onHold", out.on_hold)
        .want("saveError", out.save_error)
        .result();
}

// ----- Disk

void put_fields(Out& out, const Disk& disk) {
    // put_fields writes into an object it is given instead of making one. to_json uses it after
    // creating an empty object.
    out["id"] = disk.id;
    out["name"] = disk.name;
    out["mountPoint"] = disk.mount_point;
    out["size"] = disk.size;
    out["used"] = disk.used;
    out["access"] = to_json(disk.access);
    out["owner"] = disk.owner;
    out["ownerName"] = disk.owner_name;
    out["startup"] = disk.startup;
    out["yours"] = disk.yours;
    out["atFolder"] = disk.at_folder;
    put_texts(out, "folders", disk.folders);
    put_when(out, "seed", disk.seed);
    put_when(out, "seedProblem", disk.seed_problem);
    // key is always written, even when empty, while the reader only wants it.
    out["key"] = disk.key;
    put_kept(out, disk.kept);
    out["rootSpace"] = disk.root_space;
}

Out to_json(const Disk& disk) {
    Out out = Out::object();
    put_fields(out, disk);
    return out;
}

ReadResult read_json(const Json& json, Disk& out) {
    TRY(need_object(json));
    // "atFolder", "key" and "rootSpace" came later: without them a disk reads
    // as one in the media folder, with no key and no room taken.
    return Fields(json)
        .need("id", out.id)
        .need("name", out.name)
        .need("mountPoint", out.mount_point)
        .need("size", out.size)
        .need("used", out.used)
        .need("access", out.access)
        .need("owner", out.owner)
        .need("ownerName", out.owner_name)
        .need("startup", out.startup)
        .need("yours", out.yours)
        .want("atFolder", out.at_folder)
        .want("folders", out.folders)
        .want("seed", out.seed)
        .want("seedProblem", out.seed_problem)
        .want("key", out.key)
        .want("kept", out.kept)
        .want("rootSpace", out.root_space)
        .result();
}

// ----- StartupDisk

Out to_json(const StartupDisk& startup) {
    Out out = Out::object();
    // The nested spec follows DiskSpec's rules for omitting keys.
    out["spec"] = to_json(startup.spec);
    out["mounted"] = startup.mounted;
    out["making"] = startup.making;
    out["mountPoint"] = startup.mount_point;
    out["key"] = startup.key;
    put_kept(out, startup.kept);
    return out;
}

ReadResult read_json(const Json& json, StartupDisk& out) {
    TRY(need_object(json));
    // Unlike Disk, a StartupDisk needs mountPoint and key. Only kept may be absent.
    return Fields(json)
        .need("spec", out.spec)
        .need("mounted", out.mounted)
        .need("making", out.making)
        .need("mountPoint", out.mount_point)
        .need("key", out.key)
        .want("kept", out.kept)
        .result();
}

// ----- SavedCopy

Out to_json(const SavedCopy& copy) {
    Out out = Out::object();
    out["number"] = copy.number;
    // id is written only when set, and read with want.
    put_when(out, "id", copy.id);
    out["savedAt"] = copy.saved_at;
    out["diskSize"] = copy.disk_size;
    out["fileSize"] = copy.file_size;
    return out;
}

ReadResult read_json(const Json& json, SavedCopy& out) {
    TRY(need_object(json));
    return Fields(json)
        .need("number", out.number)
        .want("id", out.id)
        .need("savedAt", out.saved_at)
        .need("diskSize", out.disk_size)
        .need("fileSize", out.file_size)
        .result();
}

// ----- HoldReason

Out to_json(const HoldReason& hold) {
    Out out = Out::object();
    out["copy"] = hold.copy;
    out["savedAt"] = hold.saved_at;
    out["reason"] = hold.reason;
    return out;
}

ReadResult read_json(const Json& json, HoldReason& out) {
    TRY(need_object(json));
    return Fields(json).need("copy", out.copy).need("savedAt", out.saved_at).need("reason", out.reason).result();
}

// ----- UsageSample

Out to_json(const UsageSample& sample) {
    Out out = Out::object();
    out["time"] = sample.time;
    out["physical"] = sample.physical;
    out["available"] = sample.available;
    out["ramDisks"] = sample.ram_disks;
    out["read"] = sample.read;
    out["written"] = sample.written;
    // Empty maps are left out, and the reader wants them, so an absent map reads back empty.
    if (!sample.disk_use.empty()) out["diskUse"] = sample.disk_use;
    if (!sample.disk_activity.empty()) out["diskActivity"] = sample.disk_activity;
    return out;
}

ReadResult read_json(const Json& json, UsageSample& out) {
    TRY(need_object(json));
    return Fields(json)
        .need("time", out.time)
        .need("physical", out.physical)
        .need("available", out.available)
        .need("ramDisks", out.ram_disks)
        .need("read", out.read)
        .need("written", out.written)
        .want("diskUse", out.disk_use)
        .want("diskActivity", out.disk_activity)
        .result();
}

// ----- DiskSummary

Out to_json(const DiskSummary& summary) {
    Out out = Out::object();
    out["name"] = summary.name;
    out["peakUsed"] = summary.peak_used;
    out["enough"] = summary.enough;
    // peakActivity is written only when set.
    put_when(out, "peakActivity", summary.peak_activity);
    return out;
}

ReadResult read_json(const Json& json, DiskSummary& out) {
    TRY(need_object(json));
    return Fields(json)
        .need("name", out.name)
        .need("peakUsed", out.peak_used)
        .need("enough", out.enough)
        .want("peakActivity", out.peak_activity)
        .result();
}

// ----- Status

void put_fields(Out& out, const Status& status) {
    out["daemonVersion"] = status.daemon_version;
    out["you"] = status.you;
    out["yourName"] = status.your_name;
    out["memory"] = to_json(status.memory);
    // Both lists are always arrays, even when empty, because the reader needs them.
    out["disks"] = array_of(status.disks);
    out["startup"] = array_of(status.startup);
    out["ownFolder"] = status.own_folder;
    out["sharedFolder"] = status.shared_folder;
    out["saveMinutes"] = status.save_minutes;
}

Out to_json(const Status& status) {
    Out out = Out::object();
    put_fields(out, status);
    return out;
}

ReadResult read_json(const Json& json, Status& out) {
    TRY(need_object(json));
    // Every field is required, so a status missing any key fails to read.
    return Fields(json)
        .need("daemonVersion", out.daemon_version)
        .need("you", out.you)
        .need("yourName", out.your_name)
        .need("memory", out.memory)
        .need("disks", out.disks)
        .need("startup", out.startup)
        .need("ownFolder", out.own_folder)
        .need("sharedFolder", out.shared_folder)
        .need("saveMinutes", out.save_minutes)
        .result();
}

}  // namespace protocol
