// Making a disk: the checks, the admission under the registry lock, the
// disk's folder, and a tmpfs made with the kernel's mount interface, filled
// while still detached and only then attached, so that the disk shows up at
// its folder already filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "daemon/disks/registry.h"
#include "daemon/disks/seed.h"
#include "daemon/state.h"
#include "protocol/request.h"

namespace volimod {

inline constexpr uint32_t kMaxCopies = 20;
inline constexpr uint64_t kFuseMagic = 0x65735546;

// What a making needs beyond the request itself; the startup disks give a key.
struct MakeOptions {
    std::optional<std::string> key;
};

// The checks and openings that need no lock.
struct PreparedMaking {
    RunUser owner;
    std::string name;  // before a free name is chosen
    std::vector<std::string> folders;  // normalized folders to make
    std::optional<std::string> seed;
    uint64_t size = 0;
    protocol::Access access = protocol::Access::me;
    bool at_folder = false;
    // At a folder of the user's: the folder itself (path-only), else the parent.
    base::Fd place;
    std::string place_path;
    std::vector<std::string> entries;  // the parent's entries (names taken)
    // Names of startup disks that may be away but come back in the parent:
    // taken as well, so that no one else's disk takes their place.
    std::vector<std::string> startup_names;
};

// What admission promised: the ticket of the DiskBeingMade and the key.
struct AdmittedMaking {
    uint64_t ticket = 0;
    std::string key;
    std::string name;    // the final name
    std::string folder;  // the full path the disk will be attached at
};

// The user database's record of a user; nothing when it has none.
std::optional<RunUser> look_up_user(uint32_t uid);

// A new key: 32 lowercase hexadecimal digits, never shared by two disks.
std::string new_disk_key();

Decision<void> check_create_request(const protocol::request::Create& request);
// Whether the checks look at the seed folder.
enum class Seed { looked_at, left_alone };
// The checks that look at no place on the disks' side: the owner, the form
// of the name or folder, the folders to make, and the seed when it is to be
// copied. A disk that gets saved files back never has its seed copied, so
// its seed is not looked at either: a seed folder that is gone (a home not
// yet unlocked at boot) must not keep the saved files out of reach.
Decision<PreparedMaking> check_making(const protocol::DiskSpec& spec, uint32_t requester, Seed seed);
// Those checks, then the place: the folder of the user's, or the parent
// under the media root.
Decision<PreparedMaking> prepare_making(const protocol::DiskSpec& spec, uint32_t requester,
                                       Seed seed = Seed::looked_at);
// Under the registry lock.
Decision<AdmittedMaking> admit_making(Registry& registry, PreparedMaking& prepared, bool free_name,
                                      const MakeOptions& options);
// Forgets the disk being made with `ticket`, made or failed. Under the lock.
void drop_being_made(Registry& registry, uint64_t ticket);
// The disk's folder in the parent, marked as the daemon's own; opened path-only.
Decision<base::Fd> make_disk_folder(int parent, const std::string& name);
// Removes `name` in `parent` when it is an empty, unmounted folder carrying
// the daemon's mark. True when it was removed.
bool remove_leftover_folder(int parent, const std::string& name);

// Makes the folders below `root` with the file-system IDs of `uid`/`gid`;
// every folder is tried, the first failure is the error.
base::Result<void> make_folders(int root, const std::vector<std::string>& folders, uint32_t uid, uint32_t gid);
// The same with the owner and group of the root itself.
base::Result<void> make_folders_as_root_owner(int root, const std::vector<std::string>& folders);

// A tmpfs made with the kernel's mount interface and not yet attached
// anywhere: filled while detached, it shows up at its folder already filled.
struct DetachedDisk {
    base::Fd mount;  // dropped before the attach, it drops the whole file system
    base::Fd root;   // opened for reading and writing its files
};
// The file system of the making, with the root's attributes written.
Decision<DetachedDisk> make_detached(const PreparedMaking& prepared, const AdmittedMaking& admitted);
// A new disk's own contents: its folders to make, then its seed's copy.
// Gives the seed copy's problem, which leaves the disk made.
Decision<std::optional<std::string>> fill_from_seed(const PreparedMaking& prepared, int root);
// Attaches the filled disk at `folder`; gives its record.
Decision<DiskRecord> attach_disk(DetachedDisk disk, const PreparedMaking& prepared, int folder);

}  // namespace volimod
