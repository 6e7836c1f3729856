/*
 * Path and matching rules for startup entries, worked out on strings alone. place_of and
 * entry_is_disks must agree on where a disk lives: at its own folder, under media's "RAM disks"
 * when it is open to all, or under the owner's name. check_conflicts uses clashes to refuse names
 * or folders that would collide. families_of groups entries whose places or seeds nest, and
 * making_order puts each group in an order where outer places come first.
 */
#include "daemon/startup/entry_rules.h"

#include <algorithm>
#include <numeric>

#include "base/ascii.h"

namespace volimod {

namespace {

namespace problem = protocol::problem;


// Adds a separator only when base lacks one: "/media/" with "a" and "/media" with "a" both give
// "/media/a".
std::string joined(const std::string& base, std::string_view name) {
    return base.ends_with('/') ? base + std::string(name) : base + "/" + std::string(name);
}

bool strictly_below(std::string_view path, std::string_view base) {
    // Requires more components as well as being within, so a path equal to base is not strictly
    // below it.
    return base::path_within(path, base) && base::path_components(path).size() > base::path_components(base).size();
}

// Another user's disk open to all and not at a folder shares the folder
// "RAM disks" with every such disk, so names clash across users.
bool shares_folder(const Entry& a, const Entry& b) {
    return a.spec.access == protocol::Access::all && b.spec.access == protocol::Access::all && !a.spec.folder &&
           !b.spec.folder;
}

bool clashes(const Entry& a, const Entry& b) {
    bool same_name = base::equal_ignoring_ascii_case(trim_unicode(a.spec.name), trim_unicode(b.spec.name));
    // For one owner, two entries that carry the same nonempty key are taken as the same disk and
    // do not clash. Empty keys never count as equal.
    if (a.owner == b.owner) return same_name && !(a.key == b.key && !a.key.empty());
    if (shares_folder(a, b)) return same_name;
    // Different owners clash only by name in the shared "RAM disks" folder, or on an identical
    // explicit folder. The folders are compared as exact strings, not with same_path.
    if (a.spec.folder && b.spec.folder) return *a.spec.folder == *b.spec.folder;
    return false;
}

}  // namespace

std::optional<std::string> rebased(std::string_view path, std::string_view old_base, std::string_view new_base) {
    if (!base::path_within(path, old_base)) return std::nullopt;
    auto p = base::path_components(path);
    size_t skip = base::path_components(old_base).size();
    std::string out(new_base);
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    for (size_t i = skip; i < p.size(); ++i) out = joined(out, lossy_utf8(p[i]));
    return out;
}

std::string place_of(const Entry& entry, std::string_view owner_name, std::string_view media) {
    if (entry.spec.folder) return *entry.spec.folder;
    // Without a folder, the parent is media/"RAM disks" for access all and media/owner_name
    // otherwise: media "/media", owner name "u" and disk name "d" give "/media/u/d".
    std::string parent = entry.spec.access == protocol::Access::all ? joined(std::string(media), "RAM disks")
                                                                    : joined(std::string(media), owner_name);
    return joined(parent, entry.spec.name);
}

bool entry_is_disks(const Entry& entry, const DiskPlace& disk, std::string_view media) {
    if (entry.owner != disk.owner || entry.spec.folder.has_value() != disk.at_folder) return false;
    if (entry.spec.folder) return same_path(disk.mount_point, *entry.spec.folder);
    if (entry.spec.access == protocol::Access::all)
        return same_path(disk.mount_point, joined(joined(std::string(media), "RAM disks"), entry.spec.name));
    // A private disk must sit exactly two components under media and not in "RAM disks". Its
    // middle component is not compared with a user name, since the owner already matched by ID.
    // The last component must equal the untrimmed spec name.
    auto parts = base::path_components(disk.mount_point);
    auto root = base::path_components(media);
    if (parts.size() != root.size() + 2 || !std::equal(root.begin(), root.end(), parts.begin())) return false;
    return parts.back() == entry.spec.name && parts[root.size()] != "RAM disks";
}

// The first matching entry wins; any later entry that matches the same disk is never returned.
std::optional<size_t> entry_of(const std::vector<Entry>& entries, const DiskPlace& disk, std::string_view media) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entry_is_disks(entries[i], disk, media)) return i;
    return std::nullopt;
}

Decision<void> check_conflicts(const std::vector<Entry>& entries, const Entry& added,
                               std::optional<size_t> replacing) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (replacing && i == *replacing) continue;
        // The problem names the added entry's name, trimmed.
        if (clashes(entries[i], added)) return refuse(problem::NameTaken{std::string(trim_unicode(added.spec.name))});
    }
    return {};
}

size_t entries_of(const std::vector<Entry>& entries, uint32_t owner) {
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.owner == owner; }));
}

// Union-find: a and b join one family when a's place, or a's seed, lies within b's place. top()
// halves the path as it climbs. Families are numbered in order of their lowest index, and their
// members are in index order before making_order sorts them.
std::vector<std::vector<size_t>> families_of(const std::vector<Placed>& placed) {
    std::vector<size_t> parent(placed.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto top = [&](size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    auto leans_on = [&](size_t a, size_t b) {
        return base::path_within(placed[a].place, placed[b].place) ||
               (placed[a].seed && base::path_within(*placed[a].seed, placed[b].place));
    };
    for (size_t a = 0; a < placed.size(); ++a)
        for (size_t b = 0; b < placed.size(); ++b)
            if (a != b && leans_on(a, b)) parent[top(a)] = top(b);
    std::vector<std::vector<size_t>> families;
    std::vector<std::optional<size_t>> family_of_top(placed.size());
    for (size_t i = 0; i < placed.size(); ++i) {
        size_t t = top(i);
        if (!family_of_top[t]) {
            family_of_top[t] = families.size();
            families.emplace_back();
        }
        families[*family_of_top[t]].push_back(i);
    }
    for (auto& family : families) family = making_order(placed, std::move(family));
    return families;
}

// Sorts by depth, stably so that ties keep their order, then repeatedly takes the first remaining
// entry that waits for no other remaining entry. When every remaining entry waits, as in a cycle,
// the first remaining entry is taken, so the loop always ends.
std::vector<size_t> making_order(const std::vector<Placed>& placed, std::vector<size_t> family) {
    std::stable_sort(family.begin(), family.end(), [&](size_t a, size_t b) {
        return base::path_components(placed[a].place).size() < base::path_components(placed[b].place).size();
    });
    auto waits_for = [&](size_t a, size_t b) {
        const Placed& x = placed[a];
        bool by_seed = x.seed && base::path_within(*x.seed, placed[b].place);
        // An entry whose owner is unknown also waits for one at exactly its own place; with the
        // owner known, only strictly higher places count.
        if (!x.owner_known) return base::path_within(x.place, placed[b].place) || by_seed;
        return strictly_below(x.place, placed[b].place) || by_seed;
    };
    std::vector<size_t> order;
    std::vector<size_t> left = family;
    while (!left.empty()) {
        size_t pick = 0;
        for (size_t i = 0; i < left.size(); ++i) {
            bool waits = false;
            for (size_t j = 0; j < left.size() && !waits; ++j)
                if (i != j && waits_for(left[i], left[j])) waits = true;
            if (!waits) {
                pick = i;
                break;
            }
        }
        order.push_back(left[pick]);
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    return order;
}

}  // namespace volimod
