/*
 * Writes and reads the settings archive as JSON. settings_archive_text builds an ordered_json
 * object member by member, so members are written in the order they are set, and passes the
 * preferences through ordered. parse_settings_archive parses strictly and refuses a newer version
 * first. It then reads the scalar members with Fields::want and each list with read_list, using
 * one reader per item type. Any failure in that read is reported only as damaged.
 */
#include "user/settings/archive.h"

#include <fmt/format.h>

#include "protocol/fields.h"
#include "protocol/json.h"
#include "user/settings/json_text.h"
#include "user/templates/json.h"

namespace user {

namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;

// The preferences as written: nlohmann::json keeps its members in a sorted
// map, so walking it gives byte order of the keys at every level. The depth
// is bounded by the reader.
Out ordered(const Json& value) {
    if (value.is_object()) {
        Out out = Out::object();
        // items() on an object yields keys in sorted order, so inserting them into ordered_json
        // keeps it; e.g. {"b":1,"a":2} is written with "a" first.
        for (const auto& [key, item] : value.items()) out[key] = ordered(item);
        return out;
    }
    if (value.is_array()) {
        Out out = Out::array();
        for (const Json& item : value) out.push_back(ordered(item));
        return out;
    }
    return Out(value);
}

Out redirect_to_json(const DiskRedirect& redirect) {
    Out out = Out::object();
    out["diskName"] = redirect.disk_name;
    out["target"] = to_json(redirect.target);
    return out;
}

protocol::ReadResult read_redirect(const Json& json, DiskRedirect& out) {
    if (!json.is_object()) return std::unexpected(std::string("is not an object"));
    // Both members go through need, where the archive's top-level members use want.
    return protocol::Fields(json).need("diskName", out.disk_name).need("target", out.target).result();
}

protocol::ReadResult read_template(const Json& json, Template& out) {
    // `out` is assigned only when the template reads; its error text is passed on unchanged.
    auto value = template_from_json(json);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
}

protocol::ReadResult read_spec(const Json& json, protocol::DiskSpec& out) { return protocol::read_json(json, out); }

// An optional array member, each item read by `read_item`.
template <class T>
protocol::ReadResult read_list(const Json& object, const char* key, std::vector<T>& out,
                               protocol::ReadResult (*read_item)(const Json&, T&)) {
    auto list = object.find(key);
    // A missing list leaves `out` empty, which the archive treats as having no such entries.
    if (list == object.end()) return {};
    if (!list->is_array()) return std::unexpected(fmt::format("\"{}\" is not an array", key));
    for (const Json& json : *list) {
        T item{};
        // The first failing item ends the read; the caller then refuses the whole archive, so the
        // items already pushed are discarded with it.
        TRY(read_item(json, item));
        out.push_back(std::move(item));
    }
    return {};
}

// Whether the text's "version" says a newer program wrote it.
bool from_newer_program(const Json& json) {
    auto version = json.find("version");
    // Only an unsigned number counts, e.g. 2 is newer than 1. A negative, fractional, string or
    // missing version is not taken as newer here and is left to the later read.
    return version != json.end() && version->is_number_unsigned() &&
           version->get<uint64_t>() > kSettingsArchiveVersion;
}

}  // namespace

std::string settings_archive_text(const SettingsArchive& archive) {
    Out out = Out::object();
    // Members are written in the order they are inserted here.
    out["version"] = archive.version;
    out["exportedAt"] = archive.exported_at;
    out["homeFolder"] = archive.home_folder;
    Out disks = Out::array();
    for (const protocol::DiskSpec& spec : archive.startup_disks) disks.push_back(protocol::to_json(spec));
    out["startupDisks"] = std::move(disks);
    Out redirects = Out::array();
    for (const DiskRedirect& redirect : archive.redirects) redirects.push_back(redirect_to_json(redirect));
    out["redirects"] = std::move(redirects);
    Out templates = Out::array();
    for (const Template& value : archive.templates) templates.push_back(template_to_json(value));
    out["templates"] = std::move(templates);
    out["preferences"] = ordered(archive.preferences);
    // An unset interval is left out entirely rather than written as null.
    if (archive.save_minutes) out["saveMinutes"] = *archive.save_minutes;
    return out.dump(2, ' ', false, Out::error_handler_t::replace) + "\n";
}

std::expected<SettingsArchive, ArchiveRefusal> parse_settings_archive(std::string_view text) {
    // Strict also rejects an object that names a key twice; nesting is bounded inside
    // parse_settings_json.
    auto json = parse_settings_json(text, /*strict=*/true);
    if (!json || !json->is_object()) return std::unexpected(ArchiveRefusal::damaged);
    // This check runs on the parsed value before any member is read. An archive that is newer and
    // also has unreadable members therefore gets newer, not damaged.
    if (from_newer_program(*json)) return std::unexpected(ArchiveRefusal::newer);

    SettingsArchive archive;
    auto read = protocol::Fields(*json)
                    .want("version", archive.version)
                    .want("exportedAt", archive.exported_at)
                    .want("homeFolder", archive.home_folder)
                    .want("saveMinutes", archive.save_minutes)
                    .result();
    // The lists are read only when the scalars read. Short-circuiting stops at the first failing
    // list, and every failure collapses to damaged, dropping its text.
    if (!read || !read_list(*json, "startupDisks", archive.startup_disks, read_spec) ||
        !read_list(*json, "redirects", archive.redirects, read_redirect) ||
        !read_list(*json, "templates", archive.templates, read_template))
        return std::unexpected(ArchiveRefusal::damaged);
    // The preferences are taken as they are, of any JSON type; when absent they stay null. The
    // parsed value is local, so moving from it affects nothing else.
    if (auto preferences = json->find("preferences"); preferences != json->end())
        archive.preferences = std::move(*preferences);
    return archive;
}

}  // namespace user
