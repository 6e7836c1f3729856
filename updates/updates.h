// `volimo update`: looking at the maker's feed for a newer version, fetching
// its installer into the updates folder, and holding a sealed copy of it to
// run. What runs has matched the feed's SHA-256 twice: as it arrived (or as
// it was found in the folder) and as it lies in the sealed copy.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "updates/feed.h"
#include "updates/web_response.h"

namespace updates {

struct UpdateSettings {
    std::string feed;    // an https address
    std::string domain;  // the only hosts (it and those below it) the feed's links may name
    std::string running_version;
    std::string user_agent;
    std::string updates_folder;
};

// The feed and domain this program was built with, the running version, and
// the updates folder in the user's cache folder.
UpdateSettings built_in_update_settings();

// How a transfer is made; tests give their own.
using Fetcher = std::function<base::Result<void>(std::string_view address, const updates::FetchSink& sink)>;
// curl or wget, with the settings' user agent.
Fetcher downloader_fetcher(const UpdateSettings& settings);

inline constexpr std::string_view kUpdateDamaged =
    "The downloaded update is damaged or not the one the website names: try again later.";
inline constexpr uint64_t kMaxFeedSize = 4 * 1024 * 1024;
inline constexpr uint64_t kMaxInstallerSize = 256 * 1024 * 1024;

// Whether `address` names the https scheme (in any case).
bool is_https(std::string_view address);

// The feed's newest version when it is newer than the running one, none
// when it is not.
base::Result<std::optional<UpdateInfo>> check_for_update(const UpdateSettings& settings, const Fetcher& fetch);

// "quorvane-memvane-{version}.run".
std::string installer_name(std::string_view version);

struct InstallerFile {
    std::string folder;
    std::string name;
    std::string path() const;
};

// The whole percentage of the announced length, each time it changes.
using DownloadProgress = std::function<void(unsigned percent)>;

// The installer of `info` (which has a download link and a SHA-256) in the
// updates folder: the one found there when it matches, else downloaded
// anew. A digest that does not match fails with `update_damaged`, of
// Fault::update_damaged.
base::Result<InstallerFile> download_update(const UpdateSettings& settings, const UpdateInfo& info,
                                            const Fetcher& fetch, const DownloadProgress& progress = {});

// An in-memory copy of the installer, checked against `sha256` and sealed
// against any change; what runs is this copy, whatever becomes of the file.
base::Result<base::Fd> hold_installer(const InstallerFile& file, std::string_view sha256);

// Runs "sh /proc/{pid}/fd/{fd} --no-app" on the held copy with our own
// standard streams and waits: the installer's exit code.
base::Result<int> run_installer(const base::Fd& held);

// Whether an entry of the updates folder stays when it is cleaned: a
// download under way (a ".part" file changed within the hour) or the
// installer of a version newer than the running one.
bool keep_in_updates_folder(std::string_view name, bool is_file, int64_t age_seconds,
                            std::string_view running_version);
// Removes what should not stay; failures are passed over.
void clean_updates_folder(const std::string& folder, std::string_view running_version, time_t now);

}  // namespace updates
