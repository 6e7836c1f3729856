// `completion` prints a shell's script; the hidden `__complete` answers the
// script with the words that may come next. It never fails visibly: a source
// that cannot be read (the daemon stopped, a damaged file) offers nothing.
#include <fmt/format.h>

#include "cli/client.h"
#include "cli/commands.h"
#include "cli/completion/complete.h"
#include "cli/completion/scripts.h"
#include "cli/output.h"
#include "user/redirects/target.h"
#include "user/templates/store.h"

namespace cli {

namespace {

std::vector<std::string> titles_of(const std::vector<user::Template>& templates) {
    std::vector<std::string> titles;
    for (const user::Template& value : templates) titles.push_back(value.title);
    return titles;
}

complete::Sources user_sources() {
    return {
        .status = []() -> std::optional<protocol::Status> {
            auto status = ask_status();
            if (!status) return std::nullopt;
            return std::move(*status);
        },
        .template_titles =
            [] {
                std::vector<std::string> titles;
                for (const user::ListedTemplate& listed : user::all_templates()) titles.push_back(listed.value.title);
                return titles;
            },
        .own_template_titles = [] { return titles_of(user::load_templates()); },
        .app_folders = [] { return user::app_folders(); },
    };
}

}  // namespace

Outcome run_command(const command::Completion& completion) {
    auto script = completion_script(completion.shell);
    if (!script) return base::fail(fmt::format("there is no completion for \"{}\"", completion.shell));
    write_out(*script);
    return {};
}

Outcome run_command(const command::Complete& complete) {
    write_out(complete::answer_line(complete.line, complete.word_breaks, complete.plain, user_sources()));
    return {};
}

Outcome run_command(const command::CompleteWords& complete) {
    write_out(complete::answer_words(complete.words, user_sources()));
    return {};
}

}  // namespace cli
