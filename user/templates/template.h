// A template makes a disk in one step: the disk to make, the user's folders
// to put on it, and whether it is made again at each start.
#pragma once

#include <string>
#include <vector>

#include "protocol/records.h"
#include "user/redirects/target.h"

namespace user {

struct Template {
    std::string title;  // stored trimmed
    protocol::DiskSpec spec;
    bool startup = false;
    std::vector<RedirectTarget> redirects;

    bool operator==(const Template&) const = default;
};

// One template as the lists show it: the built-in ones come first.
struct ListedTemplate {
    Template value;
    bool built_in = false;

    bool operator==(const ListedTemplate&) const = default;
};

}  // namespace user
