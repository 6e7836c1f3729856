#include "daemon/kept/copy_room.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "daemon/kept/copies.h"
#include "protocol/problem.h"

namespace daemon {

namespace {

uint64_t taken_by(int saved, const std::string& name) {
    struct stat st{};
    if (::fstatat(saved, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Every copy of the owner's keys, a copy being written of another key too;
// the one of `key` being written is left out (it is written anew).
uint64_t taken_by_owner(int saved, const std::string& folder, const std::vector<std::string>& keys,
                        const std::string& key) {
    uint64_t sum = 0;
    for (const std::string& k : keys) {
        if (auto listed = list_copies(folder, k))
            for (const CopyFile& copy : *listed) sum += taken_by(saved, copy.name);
        if (k != key) sum += taken_by(saved, fmt::format("{}.tar.new", k));
    }
    return sum;
}

struct Space {
    uint64_t total = 0;
    uint64_t free = 0;  // the daemon is root: the blocks kept for root are its too
};

base::Result<Space> space_of(int saved) {
    struct statvfs fs{};
    if (::fstatvfs(saved, &fs) != 0) return base::fail_errno();
    uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    return Space{unit * fs.f_blocks, unit * fs.f_bfree};
}

uint64_t above(uint64_t value, uint64_t floor) { return value > floor ? value - floor : 0; }

bool enough_room(int saved, uint64_t needed) {
    auto space = space_of(saved);
    return !space || above(space->free, state_reserve) >= needed;
}

// Deletes earlier copies of one owner, oldest first for each disk, while
// they stand over their share; true once `needed` bytes are free above the
// reserve.
bool take_from_owner(int saved, const std::string& folder, const std::vector<std::string>& their_keys,
                     uint64_t share, uint64_t needed, CopyLocks* locks) {
    uint64_t theirs = taken_by_owner(saved, folder, their_keys, "");
    for (const std::string& k : their_keys) {
        // A copy being brought back or rotated is not taken from under it.
        std::optional<CopyLocks::Held> held = locks ? locks->try_lock(k) : std::nullopt;
        if (locks && !held) continue;
        auto listed = list_copies(folder, k);
        if (!listed) continue;
        // The last copy is first in the list, and stays.
        for (auto copy = listed->rbegin(); copy != listed->rend() && copy->number; ++copy) {
            if (enough_room(saved, needed)) return true;
            if (theirs <= share) return false;
            uint64_t size = taken_by(saved, copy->name);
            if (::unlinkat(saved, copy->name.c_str(), 0) == 0) theirs -= std::min(theirs, size);
        }
    }
    return enough_room(saved, needed);
}

void take_from_owners_over(int saved, const std::string& folder, const KeptKeys& keys, uint32_t owner,
                           uint64_t share, uint64_t needed, CopyLocks* locks) {
    for (const auto& [other, their_keys] : keys)
        if (other != owner && take_from_owner(saved, folder, their_keys, share, needed, locks)) return;
}

}  // namespace

base::Result<CopyRoom> room_for_copy(int saved, const std::string& folder, const std::string& key, uint32_t owner,
                                     const KeptKeys& keys, uint64_t estimate, CopyLocks* locks) {
    Space space = TRY(space_of(saved));
    uint64_t owners = std::max<uint64_t>(keys.size(), 1);
    uint64_t share = above(space.total, state_reserve) / owners;
    auto own = keys.find(owner);
    uint64_t mine = own == keys.end() ? 0 : taken_by_owner(saved, folder, own->second, key);
    uint64_t share_left = above(share, mine);
    std::string over_share = fmt::format(
        "the copies of its owner's disks would take more than their share of {}, {}: keep fewer copies or fewer files",
        folder, protocol::size_text(share));
    if (estimate > share_left) return base::fail(over_share);

    uint64_t free_left = above(space.free, state_reserve);
    if (estimate > free_left) {
        take_from_owners_over(saved, folder, keys, owner, share, estimate, locks);
        space = TRY(space_of(saved));
        free_left = above(space.free, state_reserve);
    }
    std::string over_reserve =
        fmt::format("{} has too little room for its copy: {} of it stay free for the daemon's state", folder,
                    protocol::size_text(state_reserve));
    if (estimate > free_left) return base::fail(over_reserve);
    if (share_left <= free_left) return CopyRoom{share_left, over_share};
    return CopyRoom{free_left, over_reserve};
}

}  // namespace daemon
