// Seed folders: a user's folder whose contents are copied onto a disk each
// time it is made. A seed is read with its owner's rights only, so the daemon
// never opens one itself: it runs its own program again as the user, in the
// mode "--check-seed" (can the folder be used?) or "--copy-seed" (copy it
// onto the disk handed over as descriptor 3), and reads the one JSON value
// that run writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/problem.h"

namespace volimod {

// Who a run acts as, from the user database.
struct RunUser {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;  // primary group
};

// The user's groups, primary group included; the primary group alone when
// the list cannot be had.
std::vector<gid_t> groups_of(const RunUser& user);

inline constexpr unsigned kCheckSeconds = 10;
inline constexpr unsigned kCopySeconds = 900;

// What the copy mode reports, written as one JSON object on one line.
struct Seeded {
    uint64_t copied = 0;  // files, folders and symbolic links copied
    uint64_t failed = 0;  // entries passed over
    std::optional<std::string> error;  // why the copy stopped before its end
    bool operator==(const Seeded&) const = default;
};

std::string seeded_json(const Seeded& seeded);
// Nothing unless "copied" and "failed" are unsigned numbers, "error" (when
// present) a string or null, and only white space follows the object.
std::optional<Seeded> parse_seeded(std::string_view text);
// The disk's seed problem for a copy's outcome; nothing when all went well.
std::optional<std::string> seed_problem(std::string_view seed, const Seeded& seeded);

// Runs "/proc/self/exe" with `mode` and `folder` as `user`, handing over
// `handed` as descriptor 3 unless it is -1, and gives what it wrote on its
// standard output (at most 65,536 bytes). A run that goes on for
// `limit_seconds` is killed: "it took longer than {} seconds". Blocks the
// calling thread only; no child outlives its run.
base::Result<std::string> run_own_program(const RunUser& user, std::string_view mode, const std::string& folder,
                                          int handed, unsigned limit_seconds);

// Whether `user` can use `folder` as a seed: nothing, or the refusal
// "seed-invalid" with the reason.
std::optional<protocol::Problem> check_seed(const RunUser& user, const std::string& folder);

// Copies the seed onto the disk whose root is `root`, as `user`. Gives the
// disk's seed problem, or nothing; an empty seed copies nothing.
std::optional<std::string> copy_seed(const RunUser& user, const std::string& seed, int root);

// The two modes of the daemon's program, chosen when its first argument is
// exactly "--check-seed" or "--copy-seed"; the second is the folder.
bool is_seed_mode(int argc, char** argv);
// Runs the mode, writes its JSON value on standard output, and gives the
// exit status (0).
int run_seed_mode(int argc, char** argv);

}  // namespace volimod
