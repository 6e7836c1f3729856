#include <set>
#include <string>
#include <vector>

#include "protocol/fields.h"

namespace protocol {

std::optional<ParsedJson> parse_json(std::string_view bytes) {
    // The parser would skip a byte order mark silently; on the wire it is not
    // whitespace, so the text is no JSON.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The parser also takes a NUL byte for the end of the text, which would
    // let anything after it through; a NUL is never valid JSON text.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        ParsedJson parsed;
        std::vector<std::set<std::string>> open_objects;
        auto watch = [&](int, Json::parse_event_t event, Json& value) {
            switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && value.is_string() &&
                    !open_objects.back().insert(value.get_ref<const std::string&>()).second)
                    parsed.repeated_key = true;
                break;
            default: break;
            }
            return true;
        };
        parsed.value = Json::parse(bytes.begin(), bytes.end(), watch, /*allow_exceptions=*/false);
        if (parsed.value.is_discarded()) return std::nullopt;
        return parsed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string compact_text(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace protocol
