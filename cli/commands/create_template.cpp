/*
 * Picks the starting point of `create`: with no template name a built-in default disk description,
 * otherwise the found template's description, folders and startup flag, or a failure when no
 * template has that name.
 */
#include "cli/commands/create_template.h"

#include <fmt/format.h>

#include "user/templates/store.h"
#include "user/templates/title.h"

namespace cli {

namespace {

constexpr uint64_t kDefaultSize = 1073741824;

protocol::DiskSpec default_spec() {
    protocol::DiskSpec spec;
    spec.name = "RAMDisk";
    spec.size = kDefaultSize;
    spec.access = protocol::Access::all;
    spec.copies = 2;
    return spec;
}

}  // namespace

base::Result<CreateStart> create_start(const std::optional<std::string>& template_name) {
    if (!template_name) return CreateStart{default_spec(), {}, false};
    auto found = user::find_template(*template_name);
    if (!found)
        return base::fail(fmt::format("there is no template \"{}\": {} template lists them",
                                      user::trim_title(*template_name), "volimo"));
    return CreateStart{std::move(found->spec), std::move(found->redirects), found->startup};
}


}  // namespace cli
