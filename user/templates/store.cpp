/*
 * Stores the user's templates. Every operation loads the file afresh with load_templates, applies
 * a rule from list.h to the vector, and writes it back through write_templates, which replaces the
 * file with atomic_replace. Nothing is kept between calls.
 */
#include "user/templates/store.h"

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "user/places.h"
#include "user/templates/json.h"
#include "user/templates/list.h"

namespace user {

namespace {

base::Result<void> write_templates(const std::vector<Template>& templates) {
    auto written = base::atomic_replace(templates_path(), templates_file_text(templates));
    if (!written) {
        return base::fail(fmt::format("the templates cannot be saved: {}", written.error().without_context()));
    }
    return {};
}

}  // namespace

std::string templates_path() { return join_path(settings_folder(), "templates.json"); }

std::vector<Template> load_templates() {
    std::vector<Template> templates;
    // Returning false tells load_state_file the text is damaged, and templates then stays empty.
    base::load_state_file(templates_path(), [&](std::string_view text) {
        auto parsed = parse_templates_file(text);
        if (!parsed) return false;
        templates = std::move(*parsed);
        return true;
    });
    return templates;
}

std::vector<ListedTemplate> all_templates() { return listed_templates(load_templates()); }

std::optional<Template> find_template(std::string_view name) { return template_named(load_templates(), name); }

base::Result<void> save_template(Template value) {
    std::vector<Template> own = load_templates();
    // The file is written only when put_template reports a change. remove_template always writes,
    // since take_template fails unless something was removed.
    if (TRY(put_template(own, std::move(value)))) TRY(write_templates(own));
    return {};
}

base::Result<void> remove_template(std::string_view name) {
    std::vector<Template> own = load_templates();
    TRY(take_template(own, name));
    return write_templates(own);
}

}  // namespace user
