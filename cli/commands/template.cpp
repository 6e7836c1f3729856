// `template`: the list of templates, saving a disk that is set up as wanted
// as one, and removing one of the user's own.
#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "user/redirects/redirects.h"
#include "user/templates/disk.h"
#include "user/templates/json.h"
#include "user/templates/store.h"
#include "user/templates/title.h"

namespace cli {

namespace {

// One table row per template: its title, with " (built in)" for built-in ones, its size, "yes" or
// "no" for startup, and its redirect targets in shown form joined by ", ", which is empty when it
// has none.
Row row_of(const user::ListedTemplate& listed) {
    const user::Template& value = listed.value;
    std::string folders;
    for (const user::RedirectTarget& target : value.redirects) {
        if (!folders.empty()) folders += ", ";
        folders += user::shown_form(target);
    }
    return {listed.built_in ? fmt::format("{} (built in)", value.title) : value.title, format_size(value.spec.size),
            value.startup ? "yes" : "no", folders};
}

}  // namespace

Outcome run_command(const command::TemplateList& list) {
    std::vector<user::ListedTemplate> templates = user::all_templates();
    if (list.json) {
        print_json(user::listed_json(templates));
        return {};
    }
    // The header goes in as the first row of the same table.
    std::vector<Row> rows{{"NAME", "SIZE", "STARTUP", "FOLDERS ON IT"}};
    for (const user::ListedTemplate& listed : templates) rows.push_back(row_of(listed));
    print_table(rows);
    return {};
}

Outcome run_command(const command::TemplateSave& save) {
    // The disk is looked up in the daemon's status; TRY returns its failure.
    FoundDisk found = TRY(find_status_disk(save.disk));
    user::Template value = user::template_of_disk(found.disk, user::load_redirects().entries);
    // Without a name, the disk's own name becomes the title; either way trim_title is applied
    // before the template is saved.
    value.title = std::string(user::trim_title(save.name.value_or(found.disk.name)));
    TRY(user::save_template(value));
    done_line(fmt::format("Saved the template {}: {}", value.title, user::create_hint(value.title)));
    return {};
}

Outcome run_command(const command::TemplateRemove& remove) {
    TRY(user::remove_template(remove.name));
    // remove_template gets the name as typed, while the message shows it trimmed.
    done_line(fmt::format("Removed the template {}", user::trim_title(remove.name)));
    return {};
}

}  // namespace cli
