/*
 * Turns a redirect target into the folders it puts on a disk, each with its name below the disk's
 * root. A known folder gives one candidate named by its info. An app gives one candidate per entry
 * of kAppCacheFolders under a "{slug}-cache" base. A full path gives itself, named by its last
 * component. A caller can then use free_base to find a base that no other target on the same disk
 * uses, and rebase to rewrite the candidates' names with it.
 */
#include "user/redirects/candidates.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/path_components.h"
#include "user/places.h"

namespace user {

namespace {

bool is_folder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Rejects names that would leave the configuration folder or reach below a child of it, such as
// "..", "a/b" or "".
bool single_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

base::Result<std::vector<Candidate>> app_candidates(const std::string& name) {
    std::string config = config_folder();
    std::string folder = join_path(config, name);
    // The name is checked before the folder is stat'ed, so a name like ".." never reaches
    // is_folder.
    if (!single_component(name) || !is_folder(folder))
        return base::fail(fmt::format("there is no app \"{}\" in {}", name, shown_path(config)));
    // For the app "My App", the base is "my-app-cache", and each candidate is named
    // "my-app-cache/{cache}" and points at that cache folder inside the app's configuration
    // folder.
    std::string base = fmt::format("{}-cache", app_slug(name));
    std::vector<Candidate> candidates;
    for (std::string_view cache : kAppCacheFolders)
        candidates.push_back({join_path(folder, cache), fmt::format("{}/{}", base, cache)});
    return candidates;
}

base::Result<std::vector<Candidate>> folder_candidates(const std::string& path) {
    // A full path must start with "/", have at least one component and contain no "..". So "/"
    // alone and "/a/../b" are both refused.
    bool full = path.starts_with('/') && !base::path_components(path).empty();
    for (auto part : base::path_components(path)) full = full && part != "..";
    if (!full) return base::fail(fmt::format("\"{}\" is not a full path to a folder", path));
    std::string name(base::last_component(path));
    if (name.empty()) name = "folder";
    return std::vector<Candidate>{{path, name}};
}

}  // namespace

base::Result<std::vector<Candidate>> candidates_of(const RedirectTarget& target) {
    switch (target.kind) {
        case RedirectTarget::Kind::known: {
            const KnownFolderInfo& info = info_of(target.known);
            return std::vector<Candidate>{{base::normalise_path(known_folder_path(target.known)), std::string(info.on_disk)}};
        }
        case RedirectTarget::Kind::app: return app_candidates(target.value);
        case RedirectTarget::Kind::temp:
            return base::fail("on Linux each program finds its temporary folder in TMPDIR: put a folder on the disk instead");
        case RedirectTarget::Kind::folder: return folder_candidates(target.value);
    }
    // Reached only for a kind value outside the enum's named ones.
    return base::fail("no such target");
}

std::string app_slug(std::string_view name) {
    std::string slug;
    for (char c : name) {
        // Only ASCII capitals are lowered; every other byte, including non-ASCII UTF-8, is copied
        // unchanged.
        if (c == ' ') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        slug.push_back(c);
    }
    return slug;
}

std::string_view name_base(std::string_view name) { return name.substr(0, name.find('/')); }

std::string free_base(const std::vector<Redirect>& entries, const protocol::Disk& disk, const RedirectTarget& target,
                      std::string_view base) {
    std::string chosen(base);
    int counter = 2;
    // After each rename the scan starts over, because the new base may clash with an entry already
    // passed. With entries on the disk using "docs" and "docs-2", the base "docs" becomes
    // "docs-2", then "docs-3". Entries of the same target never count, so a target keeps its own
    // base.
    for (bool taken = true; taken;) {
        taken = false;
        for (const Redirect& entry : entries) {
            if (!belongs_to(entry, disk) || entry.target == target || name_base(entry.on_disk) != chosen) continue;
            chosen = fmt::format("{}-{}", base, counter++);
            taken = true;
            break;
        }
    }
    return chosen;
}

void rebase(std::vector<Candidate>& candidates, std::string_view base) {
    for (Candidate& candidate : candidates) {
        size_t slash = candidate.name.find('/');
        // A name "a-cache/x" with base "b" becomes "b/x", and a name with no slash becomes just
        // "b".
        candidate.name = std::string(base) + (slash == std::string::npos ? "" : candidate.name.substr(slash));
    }
}

}  // namespace user
