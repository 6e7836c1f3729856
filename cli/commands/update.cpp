// `update` (and `upgrade`): tells of a newer version and, unless only asked
// to check, downloads its installer, checks it and runs it.
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "updates/updates.h"

namespace cli {

Outcome run_command(const command::Update& command) {
    updates::UpdateSettings settings = updates::built_in_update_settings();
    updates::Fetcher fetch = updates::downloader_fetcher(settings);

    Progress spinner("Looking for a newer version");
    auto checked = updates::check_for_update(settings, fetch);
    spinner.stop();
    if (!checked) return std::unexpected(std::move(checked).error());
    if (!*checked) {
        done_line(fmt::format("Quorvane Memvane {} is the latest version", settings.running_version));
        return {};
    }
    const updates::UpdateInfo& info = **checked;
    std::string release = info.releaseurl ? ": " + *info.releaseurl : "";
    write_out(fmt::format("Quorvane Memvane {} is available, this is {}{}\n", shown(info.version),
                          settings.running_version, shown(release)));
    if (command.check_only) return {};
    if (!info.downloadurl || !info.sha256)
        return base::fail(
            fmt::format("the website names no file to download, with its SHA-256, for this version{}", release));

    bool drew = false;
    updates::DownloadProgress progress;
    if (::isatty(STDERR_FILENO)) {
        progress = [&](unsigned percent) {
            write_err(fmt::format("\r{} {}%", "Downloading", percent));
            drew = true;
        };
    }
    auto installer = updates::download_update(settings, info, fetch, progress);
    // The installer, or the failure, starts on a line of its own.
    if (drew) write_err("\n");
    if (!installer) {
        if (installer.error().is(updates::Fault::update_damaged)) return std::unexpected(std::move(installer).error());
        return base::fail(fmt::format("Could not download the update: {}", installer.error().message));
    }

    base::Fd held = TRY(updates::hold_installer(*installer, *info.sha256));
    // What we printed comes before what the installer prints.
    std::fflush(stdout);
    int code = TRY(updates::run_installer(held));
    // The installer has told why it stopped.
    if (code != 0) return already_reported();
    return {};
}

}  // namespace cli
