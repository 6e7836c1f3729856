// What a power cut may leave of a folder tree: the model behind crashfs.
//
// The live tree is what programs see (the page cache); the durable tree is
// what the storage holds. File data becomes durable when its file is synced,
// a folder's names when that folder is synced; everything else is pending.
// Names change in an ordered log of pending operations, each a set of
// effects on folders: a sync of a folder makes its effects durable and takes
// them out of the log. A cut keeps everything durable and a choice of the
// pending rest: nothing, everything, or a random prefix of the log with each
// file's unsynced data kept or lost per block.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace crashfs {

enum class Kind { file, folder, link };

struct Meta {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
    Kind kind = Kind::file;
    // A file's backing file, open for reading and writing while anything
    // (a live name, a durable name, a pending operation) still holds it, so
    // that an unlinked file can come back whole when its unlink is lost.
    base::Fd data;
    std::string target;  // a link's
    Meta durable_meta;
    std::string durable;  // a file's data as of its last sync
    std::map<std::string, NodePtr> live, durable_entries;  // a folder's
};

// One pending change of a name: `now` is what the name holds after it
// (empty: the name is gone).
struct Effect {
    NodePtr folder;
    std::string name;
    NodePtr now;
};

enum class Cut { none, all, random };

class Durability {
public:
    // Takes the tree under `backing` as it is as durable.
    static base::Result<Durability> scan(const std::string& backing);

    const NodePtr& root() const { return root_; }
    // The live node at a path ("/" the root), or null.
    NodePtr find(const std::string& path) const;

    // Changes of names, after the backing file system made them.
    void named(const NodePtr& folder, const std::string& name, const NodePtr& node);
    void removed(const NodePtr& folder, const std::string& name);
    void renamed(const NodePtr& from, const std::string& from_name, const NodePtr& to, const std::string& to_name,
                 bool exchange);

    // Syncs.
    base::Result<void> file_synced(Node& file);
    void folder_synced(const NodePtr& folder);

    // Writes into the empty folder `out` a tree a power cut could leave.
    base::Result<void> materialise(const std::string& out, Cut cut, std::mt19937_64& rng) const;

    size_t pending() const { return log_.size(); }

private:
    NodePtr root_;
    std::vector<std::vector<Effect>> log_;
};

// A new node of `kind` with its metadata, as made now.
NodePtr make_node(Kind kind, const Meta& meta);

}  // namespace crashfs
