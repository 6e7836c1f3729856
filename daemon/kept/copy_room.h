// Room for kept copies in the saved folder. The daemon's state files need
// room whatever the copies take, and one user's copies must never keep
// another user's disk from being saved (and so ejected):
//
// - where the saved folder shares its file system with the state files, a
//   reserve of it stays free for them (a file system of its own mounted at
//   the saved folder is the copies' whole);
// - a copy is written whenever it fits: in the free room, then in the room
//   of the earlier copies its own save's rotation deletes anyway, then in
//   the room of earlier copies of users who stand over their share, oldest
//   first. A share is the room divided among the users who have copies, the
//   saving user among them: a user who keeps files but has no copy yet
//   takes no one's room. Shares decide only who gives way when room runs
//   short, never whether a copy that fits is written.
// - A last copy is never taken: it may be all that is left of a disk's
//   files. So a user's last copies (and copies being written) may pass
//   their share only through room that no other user's share still needs,
//   and every user within their share always finds room for a copy that
//   keeps them within it.
//
// Every decision, and the room it grants, is made under one lock and
// counts the copies still being written, so saves at the same moment never
// grant one room twice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemon/kept/copy_locks.h"

namespace volimod {

inline constexpr uint64_t kStateReserve = 32ull << 20;

// The keys of the disks that keep their files, by their owners.
using KeptKeys = std::map<uint32_t, std::vector<std::string>>;

// ---------------------------------------------------------------- the rule

// An earlier copy that may be taken to make room.
struct TakeableCopy {
    std::string name;
    uint64_t bytes = 0;
};

// What one user's copies take: `fixed` cannot be taken now (last copies,
// copies being written, copies busy with another save or a bringing back);
// `earlier` can, oldest first.
struct UserCopies {
    uint64_t fixed = 0;
    std::vector<TakeableCopy> earlier;
};

// One copy asking for room. `users` holds every user's copies but those of
// the disk being saved, which are given apart.
struct RoomAsk {
    uint64_t room = 0;  // what all copies may take: the file system less the reserve
    uint64_t free = 0;  // free for this copy now, less what other saves still write
    uint64_t need = 0;  // the whole size of the copy being written
    uint32_t owner = 0;
    uint64_t last = 0;                        // the disk's last copy: stays until the new one replaces it
    bool last_goes = false;                   // and is deleted then (no earlier copies kept)
    uint64_t kept = 0;                        // its earlier copies that stay after the save
    std::vector<TakeableCopy> rotated;        // its earlier copies the save's rotation deletes, oldest first
    std::map<uint32_t, UserCopies> users;
};

enum class Short { none, over_share, too_little_room };

struct RoomPlan {
    Short refused = Short::none;
    uint64_t share = 0;
    std::vector<std::string> take;  // copies to delete, in order, before the copy is written
};

// Whether the copy fits, and what to delete first for it. Nothing is taken
// for a copy that would not fit even then.
RoomPlan plan_room(const RoomAsk& ask);

// ---------------------------------------------------------------- the room

// The saves being written in one saved folder, and the lock every decision
// on its room is made under.
class RoomLedger {
public:
    struct Writing {
        uint32_t owner = 0;
        uint64_t granted = 0;  // the bytes its copy may take
    };

    std::mutex lock;
    std::map<std::string, Writing> writing;  // by key, under `lock`
};

// Where and whose a copy is.
struct CopyPlace {
    int saved = -1;  // the open saved folder
    std::string folder;
    std::string key;
    uint32_t owner = 0;
    uint32_t copies = 2;  // earlier copies kept besides the last
    KeptKeys keys;
    CopyLocks* locks = nullptr;  // others' copies are taken only under their key
    RoomLedger* ledger = nullptr;
};

// The room a copy being written holds; given back when it ends.
class CopyRoom {
public:
    CopyRoom(CopyPlace place, uint64_t granted) : place_(std::move(place)), granted_(granted) {}
    ~CopyRoom();
    CopyRoom(const CopyRoom&) = delete;
    CopyRoom& operator=(const CopyRoom&) = delete;

    // Takes `bytes` more of the room, asking for more when the room granted
    // so far is used; the failure is the refusal's message.
    base::Result<void> take(uint64_t bytes);
    // Bytes taken that were not written after all.
    void give_back(uint64_t bytes) { used_ -= std::min(used_, bytes); }

private:
    CopyPlace place_;
    uint64_t granted_ = 0;
    uint64_t used_ = 0;
};

// Room for a copy of at least `estimate` bytes (its disk's files in use);
// when that does not fit, the failure is the message, before anything is
// written.
base::Result<std::unique_ptr<CopyRoom>> room_for_copy(const CopyPlace& place, uint64_t estimate);

}  // namespace volimod
