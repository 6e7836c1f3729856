// `settings export` and `settings import`: the user's setup in one file, and
// that file taken over on this or another computer. The archive may come
// from anyone: what it holds only ever reaches the daemon as requests it
// checks, the redirects as the redirect rules check them, and the two fixed
// files of the settings folder through the atomic replace.
#include <ctime>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "cli/client.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "base/path_components.h"
#include "user/places.h"
#include "user/redirects/redirects.h"
#include "user/settings/archive.h"
#include "user/settings/disk_names.h"
#include "user/settings/home.h"
#include "user/settings/json_text.h"
#include "user/settings/preferences.h"
#include "user/settings/redirects.h"
#include "user/settings/startup.h"
#include "user/templates/store.h"

namespace cli {

namespace {

user::SettingsArchive archive_of(const protocol::Status& status) {
    user::SettingsArchive archive;
    archive.version = user::kSettingsArchiveVersion;
    archive.exported_at = static_cast<uint64_t>(::time(nullptr));
    archive.home_folder = base::normalise_path(user::home_folder());
    for (const protocol::StartupDisk& startup : status.startup) archive.startup_disks.push_back(startup.spec);
    archive.redirects = user::exported_redirects(status, user::load_redirects().entries);
    archive.templates = user::load_templates();
    archive.preferences = user::exported_preferences(user::read_preferences(), status);
    archive.save_minutes = status.save_minutes;
    return archive;
}

// The archive's text read and checked; nothing is changed yet.
base::Result<user::SettingsArchive> archive_in(const std::string& file) {
    auto read = user::read_bounded_file(file);
    if (!read) return base::fail(fmt::format("{}: {}", file, read.error().without_context()));
    auto archive = read->too_long ? std::unexpected(user::ArchiveRefusal::damaged)
                                  : user::parse_settings_archive(read->text);
    if (archive) return std::move(*archive);
    if (archive.error() == user::ArchiveRefusal::newer)
        return base::fail("these settings come from a newer version of Memvane: update this one first");
    return base::fail(fmt::format("{} does not hold Memvane settings, or it is damaged", file));
}

// The progress line runs over the whole import, so each request goes
// without one of its own.
base::Result<protocol::Disk> make_startup_disk(const protocol::DiskSpec& spec) {
    auto made = answer_as<protocol::answer::Disk>(ask_expecting(protocol::request::Create{spec, true, false}));
    if (!made) return std::unexpected(std::move(made).error());
    return std::move(made->disk);
}

void take_templates(const std::vector<user::Template>& templates, std::vector<std::string>& problems) {
    for (const user::Template& value : templates)
        if (auto saved = user::save_template(value); !saved)
            problems.push_back(fmt::format("the template {}: {}", value.title, saved.error().message));
}

// Each folder moved is told, as redirect add tells it: a settings file
// from elsewhere must not move folders unseen.
void take_redirects(const std::vector<user::DiskRedirect>& redirects, const protocol::Status& status,
                    std::vector<std::string>& moved, std::vector<std::string>& problems) {
    user::RedirectList list = user::load_redirects();
    for (const user::DiskRedirect& redirect : redirects) {
        const protocol::Disk* disk = user::own_disk_named(status, redirect.disk_name);
        if (!disk) {
            problems.push_back(fmt::format("no disk of yours is {} here: {} was not put on it", redirect.disk_name,
                                           user::shown_form(redirect.target)));
            continue;
        }
        if (user::has_redirect(list.entries, *disk, redirect.target)) continue;
        auto added = user::add_redirect(list, *disk, redirect.target, user::Folders::existing);
        if (!added) problems.push_back(added.error().message);
        else if (*added > 0) moved.push_back(fmt::format("{} is on {} now", user::shown_form(redirect.target), disk->name));
    }
}

void take_preferences(const nlohmann::json& preferences, const protocol::Status& status,
                      std::vector<std::string>& problems) {
    if (!preferences.is_object()) return;
    nlohmann::json merged =
        user::merged_preferences(user::read_preferences(), user::imported_preferences(preferences, status));
    if (auto written = user::write_preferences(merged); !written)
        problems.push_back(fmt::format("the app's preferences: {}", written.error().message));
}

void take_save_interval(uint32_t minutes, std::vector<std::string>& problems) {
    protocol::request::SaveInterval request{minutes};
    auto answer = ask(request);
    std::string failure;
    if (!answer) failure = answer.error().message();
    else if (auto* refused = std::get_if<protocol::answer::Refused>(&*answer)) {
        // A daemon without per-user intervals saves every 10 minutes anyway.
        if (minutes == 10 && protocol::code_of(refused->problem) == "bad-request") return;
        failure = protocol::message_of(refused->problem);
    } else if (!can_answer(request, *answer)) {
        failure = ConnectError{ConnectError::Kind::unreadable, {}}.message();
    } else {
        return;
    }
    problems.push_back(fmt::format("how often files are saved: {}", failure));
}

// Every step runs whatever the one before met; only the second status
// request can end it early, and the problems so far are told then too.
base::Result<void> take_over(const user::SettingsArchive& archive, std::vector<std::string>& moved,
                             std::vector<std::string>& problems) {
    protocol::Status status = TRY(ask_status());
    auto disks = user::making_order(user::startup_disks_to_make(archive.startup_disks, status));
    // Each disk made is told, as create tells it: a settings file from
    // elsewhere must not make disks unseen either.
    auto make_and_tell = [&](const protocol::DiskSpec& spec) {
        auto made = make_startup_disk(spec);
        if (made) moved.push_back(fmt::format("Made {} at {}: {}", made->name, made->mount_point, format_size(made->size)));
        return made;
    };
    for (std::string& problem : user::make_in_passes(disks, make_and_tell)) problems.push_back(std::move(problem));
    take_templates(archive.templates, problems);
    status = TRY(ask_status());
    take_redirects(archive.redirects, status, moved, problems);
    take_preferences(archive.preferences, status, problems);
    if (archive.save_minutes) take_save_interval(*archive.save_minutes, problems);
    return {};
}

}  // namespace

Outcome run_command(const command::SettingsExport& exported) {
    protocol::Status status = TRY(ask_status());
    user::SettingsArchive archive = archive_of(status);
    if (auto written = base::atomic_replace(exported.file, user::settings_archive_text(archive)); !written)
        return base::fail(fmt::format("{}: {}", exported.file, written.error().without_context()));
    done_line(fmt::format("Saved {} startup disks, {} folders on disks, {} templates and the app's preferences to {}",
                          archive.startup_disks.size(), archive.redirects.size(), archive.templates.size(),
                          exported.file));
    return {};
}

Outcome run_command(const command::SettingsImport& imported) {
    user::SettingsArchive archive = TRY(archive_in(imported.file));
    user::move_home_paths(archive, user::home_folder());
    std::vector<std::string> moved, problems;
    {
        Progress progress("Importing the settings");
        auto taken = take_over(archive, moved, problems);
        progress.stop();
        if (!taken) {
            for (const std::string& problem : problems) problem_line(problem);
            return taken;
        }
    }
    done_line(fmt::format("Took over the settings in {}; the app takes its preferences when it starts next",
                          imported.file));
    for (const std::string& line : moved) done_line(line);
    for (const std::string& problem : problems) problem_line(problem);
    if (!problems.empty()) return already_reported();
    return {};
}

}  // namespace cli
