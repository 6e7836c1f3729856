/*
 * Applies the list rules on top of built_in_templates and the title helpers. Every lookup compares
 * titles with titles_match, so trimming and ASCII case never make two titles differ. put_template
 * and take_template refuse any title that a built-in template matches. The functions work on a
 * vector that the caller loads and saves.
 */
#include "user/templates/list.h"

#include <algorithm>

#include <fmt/format.h>

#include "user/templates/builtin.h"
#include "user/templates/title.h"

namespace user {

namespace {

bool is_built_in(std::string_view title) {
    return std::ranges::any_of(built_in_templates(), [&](const Template& t) { return titles_match(t.title, title); });
}

}  // namespace

std::vector<ListedTemplate> listed_templates(const std::vector<Template>& own) {
    std::vector<ListedTemplate> all;
    for (const Template& value : built_in_templates()) all.push_back({value, true});
    for (const Template& value : own) all.push_back({value, false});
    return all;
}

std::optional<Template> template_named(const std::vector<Template>& own, std::string_view name) {
    for (const ListedTemplate& listed : listed_templates(own))
        if (titles_match(listed.value.title, name)) return listed.value;
    return std::nullopt;
}

base::Result<bool> put_template(std::vector<Template>& own, Template value) {
    value.title = std::string(trim_title(value.title));
    if (value.title.empty()) return base::fail("a template needs a name");
    if (is_built_in(value.title))
        return base::fail(fmt::format("\"{}\" is a built-in template: choose another name", value.title));
    std::vector<Template> before = own;
    std::erase_if(own, [&](const Template& t) { return titles_match(t.title, value.title); });
    own.push_back(std::move(value));
    // The copy lets the result report no change when the new template equals the one it replaces
    // and that one was already last. For example, saving an unchanged last template gives false.
    return own != before;
}

base::Result<void> take_template(std::vector<Template>& own, std::string_view name) {
    std::string trimmed(trim_title(name));
    if (is_built_in(trimmed)) return base::fail(fmt::format("\"{}\" is built in and stays", trimmed));
    size_t removed = std::erase_if(own, [&](const Template& t) { return titles_match(t.title, trimmed); });
    if (removed == 0) return base::fail(fmt::format("there is no template \"{}\"", trimmed));
    return {};
}

}  // namespace user
