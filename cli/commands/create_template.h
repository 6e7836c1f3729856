// `create -t`: the disk description, folders and startup flag a template
// gives, which the options of the command then override one by one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/records.h"
#include "user/redirects/target.h"

namespace cli {

struct CreateStart {
    protocol::DiskSpec spec;
    std::vector<user::RedirectTarget> redirects;
    bool startup = false;
};

// The template of that name (built-in ones first), or without a name the
// default description: "RAMDisk", 1 GiB, open to all, 2 earlier copies.
base::Result<CreateStart> create_start(const std::optional<std::string>& template_name);


}  // namespace cli
