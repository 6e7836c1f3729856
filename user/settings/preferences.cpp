/*
 * Reads, writes and translates the app's preferences file. Export and import each run
 * rewrite_disk_order over "diskOrder" with their own per-element translator. Elements the
 * translator gives nothing for are dropped. merged_preferences then lays the imported members over
 * the current ones.
 */
#include "user/settings/preferences.h"

#include "base/atomic_file.h"
#include "user/places.h"
#include "user/settings/disk_names.h"
#include "user/settings/json_text.h"

namespace user {

namespace {

using Json = nlohmann::json;

// The name of the caller's disk, or else startup disk, that `element` is the
// key or the mount point of.
std::optional<std::string> exported_element(const Json& element, const protocol::Status& status) {
    if (!element.is_string()) return std::nullopt;
    const std::string& text = element.get_ref<const std::string&>();
    auto is = [&](const std::string& key, const std::string& mount_point) {
        // An empty key never matches, so a disk without a key is matched by its mount point alone.
        return (!key.empty() && key == text) || mount_point == text;
    };
    // Mounted disks are searched before startup disks, so an element matching both exports the
    // mounted disk's name.
    for (const protocol::Disk& disk : status.disks)
        if (disk.owner == status.you && is(disk.key, disk.mount_point)) return disk.name;
    for (const protocol::StartupDisk& startup : status.startup)
        if (is(startup.key, startup.mount_point)) return startup.spec.name;
    return std::nullopt;
}

std::optional<std::string> imported_element(const Json& element, const protocol::Status& status) {
    if (!element.is_string()) return std::nullopt;
    const std::string& name = element.get_ref<const std::string&>();
    if (const protocol::Disk* disk = own_disk_named(status, name))
        return disk->key.empty() ? disk->mount_point : disk->key;
    if (const protocol::StartupDisk* startup = startup_disk_named(status, name))
        return startup->key.empty() ? startup->mount_point : startup->key;
    return std::nullopt;
}

template <class Rewrite>
void rewrite_disk_order(Json& preferences, const Rewrite& rewrite) {
    auto order = preferences.find("diskOrder");
    // A missing or non-array "diskOrder" is left untouched.
    if (order == preferences.end() || !order->is_array()) return;
    Json rewritten = Json::array();
    // Kept elements keep their order, and unknown ones vanish rather than pass through
    // untranslated. E.g. ["k1","/mnt/x","other"], with only k1 known as the key of disk "Data",
    // exports as ["Data"].
    for (const Json& element : *order)
        if (auto text = rewrite(element)) rewritten.push_back(std::move(*text));
    *order = std::move(rewritten);
}

}  // namespace

std::string preferences_path() { return join_path(settings_folder(), "settings.json"); }

Json read_preferences() {
    auto read = read_bounded_file(preferences_path());
    // A missing file, a read error and an oversized text all give null, the same as having no
    // preferences.
    if (!read || read->too_long) return nullptr;
    // Not strict, so a repeated key does not reject the app's own file.
    auto json = parse_settings_json(read->text, /*strict=*/false);
    return json ? std::move(*json) : Json(nullptr);
}

base::Result<void> write_preferences(const Json& preferences) {
    auto written = base::atomic_replace(preferences_path(),
                                        preferences.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    // The error's context is stripped, leaving the system's text alone.
    if (!written) return base::fail(written.error().without_context());
    return written;
}

Json exported_preferences(Json preferences, const protocol::Status& status) {
    if (!preferences.is_object()) return preferences;
    rewrite_disk_order(preferences, [&](const Json& element) { return exported_element(element, status); });
    preferences.erase("window");
    return preferences;
}

Json imported_preferences(Json preferences, const protocol::Status& status) {
    if (!preferences.is_object()) return preferences;
    rewrite_disk_order(preferences, [&](const Json& element) { return imported_element(element, status); });
    return preferences;
}

Json merged_preferences(Json current, const Json& imported) {
    // Members are replaced whole, not merged deeply. E.g. {"diskOrder":["A"]} over
    // {"diskOrder":["B"],"theme":"x"} gives {"diskOrder":["A"],"theme":"x"}.
    if (!current.is_object()) return imported;
    for (const auto& [key, value] : imported.items()) current[key] = value;
    return current;
}

}  // namespace user
