/*
 * Converts templates to and from JSON. template_to_json writes one template as an
 * insertion-ordered object, and templates_file_text wraps a list of them under "templates" for the
 * user's file. parse_templates_file reads that file back through template_from_json and rejects
 * the whole file on any bad item. listed_json builds the list view, adding "builtIn" and sorting
 * keys at every depth. Read errors are texts that name the key at fault, built by wrong.
 */
#include "user/templates/json.h"

#include <map>

#include <fmt/format.h>

#include "base/error.h"
#include "protocol/fields.h"
#include "protocol/json.h"

namespace user {

namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;

// The key is put in double quotes before the description, e.g. "title" and "is missing" give
// \"title\" is missing.
std::unexpected<std::string> wrong(std::string_view key, std::string_view what) {
    return std::unexpected(fmt::format("\"{}\" {}", key, what));
}

std::expected<std::vector<RedirectTarget>, std::string> targets_from_json(const Json& json) {
    if (!json.is_array()) return wrong("redirects", "is not an array");
    std::vector<RedirectTarget> targets;
    for (size_t i = 0; i < json.size(); ++i) {
        RedirectTarget target;
        if (auto read = read_json(json[i], target); !read)
            return std::unexpected(fmt::format("\"redirects\": item {}: {}", i + 1, read.error()));
        targets.push_back(std::move(target));
    }
    return targets;
}

// Key order as a sorted map has it, which is byte order for UTF-8 names.
Out sorted(const Out& value) {
    if (value.is_object()) {
        std::map<std::string, Out> keys;
        // The recursion sorts nested objects too, so the keys of "spec" come out ordered. The map
        // loses nothing because an object's keys are already distinct.
        for (const auto& [key, item] : value.items()) keys.emplace(key, sorted(item));
        Out out = Out::object();
        for (auto& [key, item] : keys) out[key] = std::move(item);
        return out;
    }
    if (value.is_array()) {
        Out out = Out::array();
        for (const Out& item : value) out.push_back(sorted(item));
        return out;
    }
    return value;
}

}  // namespace

Out template_to_json(const Template& value) {
    Out out = Out::object();
    out["title"] = value.title;
    out["spec"] = protocol::to_json(value.spec);
    out["startup"] = value.startup;
    if (!value.redirects.empty()) {
        Out targets = Out::array();
        for (const RedirectTarget& target : value.redirects) targets.push_back(to_json(target));
        out["redirects"] = std::move(targets);
    }
    return out;
}

std::expected<Template, std::string> template_from_json(const Json& json) {
    if (!json.is_object()) return std::unexpected(std::string("is not an object"));
    Template value;
    auto title = json.find("title");
    if (title == json.end()) return wrong("title", "is missing");
    if (!title->is_string()) return wrong("title", "is not a text");
    value.title = title->get<std::string>();
    auto spec = json.find("spec");
    if (spec == json.end()) return wrong("spec", "is missing");
    // read_json fills value.spec in place, and its error gets the prefix "spec": so the message
    // points to the field that failed.
    if (auto read = protocol::read_json(*spec, value.spec); !read)
        return std::unexpected(fmt::format("\"spec\": {}", read.error()));
    if (auto startup = json.find("startup"); startup != json.end()) {
        if (!startup->is_boolean()) return wrong("startup", "is not true or false");
        value.startup = startup->get<bool>();
    }
    if (auto redirects = json.find("redirects"); redirects != json.end())
        value.redirects = TRY(targets_from_json(*redirects));
    return value;
}

std::string templates_file_text(const std::vector<Template>& templates) {
    Out list = Out::array();
    for (const Template& value : templates) list.push_back(template_to_json(value));
    Out file = Out::object();
    file["templates"] = std::move(list);
    // With error_handler_t::replace, invalid UTF-8 in a title is written as a replacement
    // character instead of throwing. ensure_ascii is false, so other non-ASCII text is written as
    // it is.
    return file.dump(2, ' ', false, Out::error_handler_t::replace) + "\n";
}

std::optional<std::vector<Template>> parse_templates_file(std::string_view text) {
    auto parsed = protocol::parse_json(text);
    // Text that is not JSON, is not an object, or has no "templates" array gives nothing, and so
    // does any single bad template.
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    auto list = parsed->value.find("templates");
    if (list == parsed->value.end() || !list->is_array()) return std::nullopt;
    std::vector<Template> templates;
    for (const Json& item : *list) {
        auto value = template_from_json(item);
        if (!value) return std::nullopt;
        templates.push_back(std::move(*value));
    }
    return templates;
}

Out listed_json(const std::vector<ListedTemplate>& templates) {
    Out out = Out::array();
    for (const ListedTemplate& listed : templates) {
        Out object = template_to_json(listed.value);
        object["builtIn"] = listed.built_in;
        // "builtIn" is added before sorting, so in byte order it comes first, ahead of
        // "redirects", "spec", "startup" and "title".
        out.push_back(sorted(object));
    }
    return out;
}

}  // namespace user
