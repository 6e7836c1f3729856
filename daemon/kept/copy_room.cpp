#include "daemon/kept/copy_room.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_system_space.h"
#include "base/folder_sync.h"
#include "base/path_components.h"
#include "base/sys.h"
#include "daemon/kept/copies.h"
#include "protocol/problem.h"

namespace volimod {

namespace {

uint64_t above(uint64_t value, uint64_t floor) { return value > floor ? value - floor : 0; }

uint64_t used_by(const UserCopies& user) {
    uint64_t sum = user.fixed;
    for (const TakeableCopy& copy : user.earlier) sum += copy.bytes;
    return sum;
}

}  // namespace

RoomPlan plan_room(const RoomAsk& ask) {
    std::map<uint32_t, UserCopies> users = ask.users;
    UserCopies& mine = users[ask.owner];
    uint64_t sharing = 0;
    for (const auto& [owner, user] : users)
        if (owner == ask.owner || used_by(user) > 0) ++sharing;
    RoomPlan plan;
    plan.share = ask.room / sharing;
    const uint64_t share = plan.share;

    uint64_t mine_after = used_by(mine) + ask.kept + (ask.last_goes ? 0 : ask.last) + ask.need;
    const bool over_share = mine_after > share;
    // Room other users' shares still need: the untakeable copies of this
    // user may not grow into it.
    uint64_t owed = 0;
    for (const auto& [owner, user] : users)
        if (owner != ask.owner) owed += above(share, used_by(user));
    const bool fixed_over = mine.fixed + ask.need > share;

    uint64_t room = ask.free;
    auto fits = [&] { return ask.need <= room && (!fixed_over || ask.need <= above(room, owed)); };
    auto take = [&](const TakeableCopy& copy) {
        plan.take.push_back(copy.name);
        room += copy.bytes;
    };

    if (fits()) return plan;
    for (const TakeableCopy& copy : ask.rotated) {
        take(copy);
        if (fits()) return plan;
    }
    // A user over their share gives up their own earlier copies first;
    // one within it takes from those who stand over theirs.
    for (const TakeableCopy& copy : mine.earlier) {
        if (mine_after <= share) break;
        take(copy);
        mine_after -= std::min(mine_after, copy.bytes);
        if (fits()) return plan;
    }
    if (mine_after <= share) {
        for (auto& [owner, user] : users) {
            if (owner == ask.owner) continue;
            uint64_t theirs = used_by(user);
            for (const TakeableCopy& copy : user.earlier) {
                if (theirs <= share) break;
                take(copy);
                theirs -= std::min(theirs, copy.bytes);
                if (fits()) return plan;
            }
        }
    }
    plan.take.clear();
    plan.refused = over_share ? Short::over_share : Short::too_little_room;
    return plan;
}

namespace {

uint64_t taken_by(int saved, const std::string& name) {
    struct stat st{};
    if (::fstatat(saved, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::string being_written(const std::string& key) { return fmt::format("{}.tar.new", key); }

// The reserve is kept only where the state files live: a file system of its
// own mounted at the saved folder is the copies' whole.
bool beside_state_files(int saved, const std::string& folder) {
    std::string state = base::split_last(folder, "/").first;
    struct stat here{}, there{};
    if (::fstat(saved, &here) != 0 || ::stat(state.c_str(), &there) != 0) return true;
    return here.st_dev == there.st_dev;
}

struct Numbered {
    uint64_t number = 0;
    TakeableCopy copy;
};

void put_oldest_first(std::vector<Numbered>& copies, std::vector<TakeableCopy>& into) {
    std::sort(copies.begin(), copies.end(), [](const Numbered& a, const Numbered& b) { return a.number < b.number; });
    for (Numbered& copy : copies) into.push_back(std::move(copy.copy));
}

// The facts of the folder for one ask, with the locks of the other keys
// whose copies it may take; under the ledger's lock.
struct Facts {
    RoomAsk ask;
    uint64_t reserve = 0;
    std::vector<CopyLocks::Held> held;
};

// The disk's own copies: which stay, and which its rotation deletes.
void own_copies(const CopyPlace& place, const std::vector<CopyFile>& listed, RoomAsk& ask) {
    bool has_last = !listed.empty() && !listed.front().number;
    if (has_last) ask.last = taken_by(place.saved, listed.front().name);
    ask.last_goes = has_last && place.copies == 0;
    // The last copy becomes the newest earlier one.
    size_t stay = place.copies >= (has_last ? 1u : 0u) ? place.copies - (has_last ? 1u : 0u) : 0;
    std::vector<TakeableCopy> rotated;
    size_t earlier = 0;
    for (const CopyFile& copy : listed) {
        if (!copy.number) continue;
        uint64_t bytes = taken_by(place.saved, copy.name);
        if (earlier++ < stay)
            ask.kept += bytes;
        else
            rotated.push_back({copy.name, bytes});
    }
    ask.rotated.assign(rotated.rbegin(), rotated.rend());
}

void others_copies(const CopyPlace& place, const std::string& key, const std::vector<CopyFile>& listed,
                   UserCopies& user, std::vector<Numbered>& takeable, Facts& facts) {
    auto writing = place.ledger->writing.find(key);
    bool written_now = writing != place.ledger->writing.end();
    if (written_now) user.fixed += writing->second.granted;
    // Copies being brought back or rotated are not taken from under it.
    std::optional<CopyLocks::Held> held =
        !written_now && place.locks ? place.locks->try_lock(key) : std::optional<CopyLocks::Held>();
    bool busy = written_now || (place.locks && !held);
    for (const CopyFile& copy : listed) {
        uint64_t bytes = taken_by(place.saved, copy.name);
        if (busy || !copy.number)
            user.fixed += bytes;
        else
            takeable.push_back({*copy.number, {copy.name, bytes}});
    }
    // One left by a save that was cut off stays until that disk's next save.
    if (!written_now) user.fixed += taken_by(place.saved, being_written(key));
    if (held) facts.held.push_back(std::move(*held));
}

base::Result<Facts> facts_of(const CopyPlace& place, uint64_t need) {
    base::FileSystemSpace space = TRY(base::file_system_space(place.saved));
    Facts facts;
    facts.reserve = beside_state_files(place.saved, place.folder) ? kStateReserve : 0;
    RoomAsk& ask = facts.ask;
    ask.room = above(space.size, facts.reserve);
    ask.need = need;
    ask.owner = place.owner;

    // What the saves being written still have to write is not free; what
    // this one wrote already is its own.
    uint64_t still_to_write = 0, own_written = 0;
    for (const auto& [key, writing] : place.ledger->writing) {
        uint64_t written = taken_by(place.saved, being_written(key));
        if (key == place.key)
            own_written = written;
        else
            still_to_write += above(writing.granted, written);
    }
    ask.free = above(space.size - space.used + own_written, facts.reserve + still_to_write);

    for (const auto& [owner, keys] : place.keys) {
        UserCopies& user = ask.users[owner];
        std::vector<Numbered> takeable;
        for (const std::string& key : keys) {
            auto listed = list_copies(place.folder, key);
            if (!listed) continue;
            if (key == place.key)
                own_copies(place, *listed, ask);
            else
                others_copies(place, key, *listed, user, takeable, facts);
        }
        put_oldest_first(takeable, user.earlier);
    }
    return facts;
}

std::string refusal(const CopyPlace& place, const RoomPlan& plan, uint64_t reserve) {
    if (plan.refused == Short::over_share)
        return fmt::format(
            "the copies of its owner's disks would take more than their share of {}, {}: keep fewer copies or fewer "
            "files",
            place.folder, protocol::size_text(plan.share));
    if (reserve == 0) return fmt::format("{} has too little room for its copy", place.folder);
    return fmt::format("{} has too little room for its copy: {} of it stay free for the daemon's state", place.folder,
                       protocol::size_text(reserve));
}

// Grants the copy `need` bytes in all, deleting what the plan takes for it;
// under the ledger's lock.
base::Result<void> grant(const CopyPlace& place, uint64_t need) {
    Facts facts = TRY(facts_of(place, need));
    RoomPlan plan = plan_room(facts.ask);
    if (plan.refused != Short::none) return base::fail(refusal(place, plan, facts.reserve));
    for (const std::string& name : plan.take) (void)base::sys::unlinkat(place.saved, name.c_str(), 0);
    if (!plan.take.empty()) (void)base::sync_folder(place.saved);
    place.ledger->writing[place.key] = RoomLedger::Writing{place.owner, need};
    return {};
}

}  // namespace

CopyRoom::~CopyRoom() {
    std::lock_guard lock(place_.ledger->lock);
    place_.ledger->writing.erase(place_.key);
}

base::Result<void> CopyRoom::take(uint64_t bytes) {
    uint64_t want = used_ + bytes;
    if (want <= granted_) {
        used_ = want;
        return {};
    }
    // Asked for in steps of a mebibyte, so that a copy a little larger than
    // its estimate does not come back for each block, nor hold much more
    // than it takes.
    uint64_t step = std::max(want, granted_ + (1u << 20));
    std::lock_guard lock(place_.ledger->lock);
    auto granted = grant(place_, step);
    if (!granted && step > want) {
        step = want;
        granted = grant(place_, step);
    }
    if (!granted) return granted;
    granted_ = step;
    used_ = want;
    return {};
}

base::Result<std::unique_ptr<CopyRoom>> room_for_copy(const CopyPlace& place, uint64_t estimate) {
    std::lock_guard lock(place.ledger->lock);
    TRY(grant(place, estimate));
    return std::make_unique<CopyRoom>(place, estimate);
}

}  // namespace volimod
