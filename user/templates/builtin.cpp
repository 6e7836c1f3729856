#include "user/templates/builtin.h"

namespace user {

namespace {

constexpr uint64_t kGiB = 1073741824;

// Open to all and made again at each start; the rest of the description
// keeps its defaults (no folder chosen, nothing to make or copy, files not
// kept, 2 earlier copies).
Template built_in(std::string title, std::string disk_name, uint64_t size, std::vector<KnownFolder> folders) {
    Template value;
    value.title = std::move(title);
    value.spec.name = std::move(disk_name);
    value.spec.size = size;
    value.spec.access = protocol::Access::all;
    value.spec.copies = 2;
    value.startup = true;
    for (KnownFolder folder : folders) value.redirects.push_back(RedirectTarget::of_known(folder));
    return value;
}

}  // namespace

const std::vector<Template>& built_in_templates() {
    using enum KnownFolder;
    static const std::vector<Template> templates{
        built_in("Browsers", "Browsers", 2 * kGiB, {chrome, edge, firefox}),
        built_in("Developer", "DevCache", 8 * kGiB, {npm, yarn, pip, cargo, gradle, maven, go, nuget, nuget_http}),
        built_in("npm", "npm", 2 * kGiB, {npm}),
    };
    return templates;
}

}  // namespace user
