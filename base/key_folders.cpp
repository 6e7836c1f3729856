#include "base/key_folders.h"

#include "base/path_components.h"

namespace base {

namespace {

std::string joined(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.ends_with('/')) path += '/';
    return path + std::string(name);
}

// In the home folder: SSH and GnuPG keys, certificates, pass, the clouds'
// and cluster tools' credentials, Docker's registry logins, and Firefox's
// and Thunderbird's profiles (cookies, saved passwords). The home itself,
// where .netrc and the shells' histories lie, is held by every seed that
// holds these.
constexpr std::string_view kInHome[] = {
    ".ssh", ".gnupg", ".pki", ".password-store", ".aws", ".azure", ".kube", ".docker", ".mozilla", ".thunderbird",
};
// In the configuration folder: Google Cloud's credentials and the profiles
// of Chromium-based browsers.
constexpr std::string_view kInConfig[] = {
    "gcloud",          "google-chrome",  "google-chrome-beta", "google-chrome-unstable", "chromium",
    "BraveSoftware",   "microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev",   "vivaldi",
    "opera",           "yandex-browser",
};
// In the data folder: the desktop's key rings.
constexpr std::string_view kInData[] = {"keyrings", "kwalletd"};

}  // namespace

std::vector<std::string> key_folders(std::string_view home, std::string_view config, std::string_view data) {
    std::vector<std::string> folders;
    for (std::string_view name : kInHome) folders.push_back(joined(home, name));
    std::vector<std::string> configs{joined(home, ".config")}, datas{joined(home, ".local/share")};
    if (!config.empty() && normalise_path(config) != normalise_path(configs[0])) configs.emplace_back(config);
    if (!data.empty() && normalise_path(data) != normalise_path(datas[0])) datas.emplace_back(data);
    for (const std::string& folder : configs)
        for (std::string_view name : kInConfig) folders.push_back(joined(folder, name));
    for (const std::string& folder : datas)
        for (std::string_view name : kInData) folders.push_back(joined(folder, name));
    return folders;
}

bool touches_key_folder(std::string_view path, const std::vector<std::string>& key_folders) {
    for (const std::string& folder : key_folders)
        if (paths_overlap(path, folder)) return true;
    return false;
}

}  // namespace base
