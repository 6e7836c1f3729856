/*
 * Models what storage holds after a power cut beside a backing folder tree, and writes out one
 * tree such a cut could leave. Durability::scan walks the backing tree once. It takes each file's
 * contents and metadata and each folder's names as durable, and keeps every regular file open
 * read-write in its node. The name-change calls update each folder's live map and append
 * operations to log_. folder_synced drops the effects on the synced folder, and file_synced
 * refreshes one file's durable data and metadata. materialise applies a chosen prefix of the log
 * over the durable names and hands the result to Writer, which recreates the tree under an output
 * folder, picking each file's data and metadata by the cut.
 */
#include "tests/crashfs/durability.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crashfs {
namespace {

// Granule of a random cut: each 4096-byte span of a mixed file comes wholly from either the live
// data or the durable data.
constexpr size_t kBlock = 4096;

using base::Result;

// Only permission bits, including setuid, setgid and sticky, are kept from st_mode; the file type
// is carried by Kind instead.
Meta meta_of(const struct stat& st) { return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid}; }

// Uses pread from offset 0, so the descriptor's own offset is never moved, and reads until a read
// returns 0; an interrupted read is retried at the same offset, and an empty file gives an empty
// string.
Result<std::string> read_all(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail_errno("a backing file cannot be read");
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// Loops because write may take only part of the data: each short write trims what was written, and
// EINTR retries without losing progress.
Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail_errno("a cut file cannot be written");
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Fills folder.live with a node for each regular file, folder and symlink, recursing into
// subfolders, then copies live to durable_entries so scanned names start durable. seen maps inode
// numbers to file nodes across the whole scan, so every name of a hard-linked file shares one
// node.
Result<void> scan_folder(int dir, Node& folder, std::map<ino_t, NodePtr>& seen) {
    // fdopendir takes over the descriptor it is given, so a second descriptor for the same folder
    // is opened and dir stays usable for fstatat and openat below.
    base::Fd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
    if (!listing) return base::fail_errno("the backing folder cannot be listed");
    // closedir will close the copied descriptor, so base::Fd gives it up instead of closing it a
    // second time.
    copy.release();
    std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, ::closedir);
    while (dirent* e = ::readdir(listing)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a symlink report itself rather than its target, so it lands in
        // the link branch.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return base::fail_errno(name);
        NodePtr node;
        // A further name of an inode already seen reuses its node instead of opening and reading
        // the file again.
        if (S_ISREG(st.st_mode) && seen.contains(st.st_ino)) {
            node = seen[st.st_ino];
        } else if (S_ISREG(st.st_mode)) {
            node = make_node(Kind::file, meta_of(st));
            // The backing file stays open in the node, so its live data can still be read at cut
            // time after all its names are gone.
            node->data.reset(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
            if (!node->data) return base::fail_errno(name);
            node->durable = TRY(read_all(node->data.get()));
            seen[st.st_ino] = node;
        } else if (S_ISDIR(st.st_mode)) {
            node = make_node(Kind::folder, meta_of(st));
            base::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return base::fail_errno(name);
            TRY(scan_folder(sub.get(), *node, seen));
        } else if (S_ISLNK(st.st_mode)) {
            node = make_node(Kind::link, meta_of(st));
            char target[PATH_MAX];
            ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
            if (n < 0) return base::fail_errno(name);
            // readlinkat writes no terminating zero, so exactly n bytes are taken.
            node->target.assign(target, static_cast<size_t>(n));
        } else {
            continue;  // no other kind is ever made here
        }
        folder.live[name] = node;
    }
    folder.durable_entries = folder.live;
    return {};
}

// The data a cut leaves of one file.
Result<std::string> cut_data(const Node& file, Cut cut, std::mt19937_64& rng) {
    // Cut::none gives the data as of the last sync, and Cut::all gives the backing file's current
    // contents. A random cut takes one of these whole in about two draws of three, and otherwise
    // mixes blocks.
    if (cut == Cut::none) return file.durable;
    std::string live = TRY(read_all(file.data.get()));
    if (cut == Cut::all) return live;
    switch (rng() % 3) {
        case 0: return file.durable;
        case 1: return live;
        default: break;
    }
    // Each block from the live data or the durable (zeros past its end), the
    // size of either: what a file system that writes back out of order leaves.
    std::string out(rng() % 2 ? live.size() : file.durable.size(), '\0');
    // Example: durable is 3 blocks of 'a', live is 5 blocks of 'b', out has 5 blocks. A block at
    // 12288 or 16384 drawn from durable lies past its end and stays zeros, while one drawn from
    // live copies 'b's.
    for (size_t at = 0; at < out.size(); at += kBlock) {
        const std::string& from = rng() % 2 ? live : file.durable;
        if (at < from.size()) {
            // Clipped by the end of the source and by out's size, so a final partial block is
            // copied only as far as both reach.
            size_t n = std::min({kBlock, from.size() - at, out.size() - at});
            out.replace(at, n, from, at, n);
        }
    }
    return out;
}

// Only files can carry unsynced metadata here. Folders and links always get their durable
// metadata, and a file gets its live fstat metadata on Cut::all or on about half of the random
// draws.
Result<Meta> cut_meta(const Node& node, Cut cut, std::mt19937_64& rng) {
    if (node.kind != Kind::file || cut == Cut::none || (cut == Cut::random && rng() % 2)) return node.durable_meta;
    struct stat st {};
    if (::fstat(node.data.get(), &st) < 0) return base::fail_errno("a backing file cannot be read");
    return meta_of(st);
}

// Recreates one cut tree depth-first. entries_ holds the names after the kept log prefix for each
// folder that prefix touched; every other folder writes its durable names. written_ maps each node
// already written to its first path.
class Writer {
public:
    Writer(Cut cut, std::mt19937_64& rng, std::map<const Node*, std::map<std::string, NodePtr>> entries)
        : cut_(cut), rng_(rng), entries_(std::move(entries)) {}

    Result<void> folder(const Node& node, const std::string& path) {
        auto found = entries_.find(&node);
        const auto& names = found != entries_.end() ? found->second : node.durable_entries;
        for (const auto& [name, child] : names) TRY(entry(*child, path + "/" + name));
        return {};
    }

private:
    Result<void> entry(const Node& node, const std::string& path) {
        if (auto first = written_.find(&node); first != written_.end()) {
            // A folder reached twice (a move whose two halves were synced
            // apart) stays where it was first found, as a checker would leave
            // it; a file reached twice is a hard link.
            if (node.kind != Kind::file) return {};
            // The later name is hard-linked to the first path, so both names share one inode with
            // the first name's cut data and metadata.
            if (::link(first->second.c_str(), path.c_str()) < 0) return base::fail_errno(path);
            return {};
        }
        // Recorded before the node's contents are written, so a folder met again while its own
        // subtree is being written returns at once instead of recursing.
        written_[&node] = path;
        Meta meta = TRY(cut_meta(node, cut_, rng_));
        switch (node.kind) {
            case Kind::folder:
                // mkdir's mode passes through the umask; the chmod after the switch sets the exact
                // bits.
                if (::mkdir(path.c_str(), meta.mode) < 0) return base::fail_errno(path);
                TRY(folder(node, path));
                break;
            case Kind::link:
                if (::symlink(node.target.c_str(), path.c_str()) < 0) return base::fail_errno(path);
                break;
            case Kind::file: {
                // O_EXCL: each path is created once, inside an output folder that starts empty.
                base::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, meta.mode));
                if (!out) return base::fail_errno(path);
                // Every file draws from the one shared generator, so the order in which files are
                // written decides which draws each gets.
                TRY(write_all(out.get(), TRY(cut_data(node, cut_, rng_))));
                break;
            }
        }
        // lchown changes a symlink's own owner rather than its target's. The chmod after it
        // restores mode bits that chown may clear, and links skip it because chmod follows them.
        if (::lchown(path.c_str(), meta.uid, meta.gid) < 0) return base::fail_errno(path);
        if (node.kind != Kind::link && ::chmod(path.c_str(), meta.mode) < 0) return base::fail_errno(path);
        return {};
    }

    Cut cut_;
    std::mt19937_64& rng_;
    std::map<const Node*, std::map<std::string, NodePtr>> entries_;
    std::map<const Node*, std::string> written_;
};

}  // namespace

NodePtr make_node(Kind kind, const Meta& meta) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->durable_meta = meta;
    return node;
}

// The root node takes the backing folder's own metadata, and log_ starts empty, so nothing is
// pending right after a scan.
Result<Durability> Durability::scan(const std::string& backing) {
    base::Fd dir(::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return base::fail_errno(backing);
    struct stat st {};
    if (::fstat(dir.get(), &st) < 0) return base::fail_errno(backing);
    Durability model;
    model.root_ = make_node(Kind::folder, meta_of(st));
    std::map<ino_t, NodePtr> seen;
    TRY(scan_folder(dir.get(), *model.root_, seen));
    return model;
}

// Walks the live maps one component at a time and skips empty components, so "" and "/" give the
// root. Example: "/a/b" looks up "a" in the root and then "b" in it; a missing name, or a
// non-folder before the end, gives null.
NodePtr Durability::find(const std::string& path) const {
    NodePtr at = root_;
    size_t from = 0;
    while (at && from < path.size()) {
        size_t end = path.find('/', from);
        if (end == std::string::npos) end = path.size();
        if (end > from) {
            if (at->kind != Kind::folder) return nullptr;
            auto it = at->live.find(path.substr(from, end - from));
            at = it == at->live.end() ? nullptr : it->second;
        }
        from = end + 1;
    }
    return at;
}

// Each call logs its own one-effect operation; the live map already shows the change.
void Durability::named(const NodePtr& folder, const std::string& name, const NodePtr& node) {
    folder->live[name] = node;
    log_.push_back({Effect{folder, name, node}});
}

void Durability::removed(const NodePtr& folder, const std::string& name) {
    folder->live.erase(name);
    log_.push_back({Effect{folder, name, nullptr}});
}

// Renaming a name onto itself changes and logs nothing. With exchange the two names swap nodes;
// without it the source name goes, and whatever the target held is replaced.
void Durability::renamed(const NodePtr& from, const std::string& from_name, const NodePtr& to,
                         const std::string& to_name, bool exchange) {
    NodePtr moved = from->live.at(from_name);
    if (from == to && from_name == to_name) return;
    NodePtr other = exchange ? to->live.at(to_name) : nullptr;
    to->live[to_name] = moved;
    if (other) from->live[from_name] = other;
    else from->live.erase(from_name);
    // One operation: a file system that keeps its log in order keeps both
    // halves or neither, unless a sync of one of the folders made its half
    // durable first.
    log_.push_back({Effect{from, from_name, other}, Effect{to, to_name, moved}});
}

// Rereads the whole backing file as the new durable data and takes its current metadata. No folder
// entries change, so a new file's name stays pending.
Result<void> Durability::file_synced(Node& file) {
    file.durable = TRY(read_all(file.data.get()));
    struct stat st {};
    if (::fstat(file.data.get(), &st) < 0) return base::fail_errno("a backing file cannot be read");
    file.durable_meta = meta_of(st);
    return {};
}

// Makes this folder's live names durable and strips its effects from every pending operation.
// Example: a rename from A to B is logged as {A, B}; syncing A leaves {B}, which is pending alone,
// and operations left empty drop out.
void Durability::folder_synced(const NodePtr& folder) {
    folder->durable_entries = folder->live;
    for (auto& operation : log_)
        std::erase_if(operation, [&](const Effect& e) { return e.folder == folder; });
    std::erase_if(log_, [](const auto& operation) { return operation.empty(); });
}

Result<void> Durability::materialise(const std::string& out, Cut cut, std::mt19937_64& rng) const {
    // Number of logged operations that survive, in log order: none, all, or a count drawn from 0
    // to log_.size() inclusive, so an empty log always gives 0.
    size_t kept = cut == Cut::none ? 0 : cut == Cut::all ? log_.size() : rng() % (log_.size() + 1);
    std::map<const Node*, std::map<std::string, NodePtr>> entries;
    for (size_t i = 0; i < kept; ++i) {
        for (const Effect& e : log_[i]) {
            // Each touched folder starts once from its durable names, then every kept effect sets
            // or erases a name in log order, so a later effect on the same name wins.
            auto& names = entries.try_emplace(e.folder.get(), e.folder->durable_entries).first->second;
            if (e.now) names[e.name] = e.now;
            else names.erase(e.name);
        }
    }
    Writer writer(cut, rng, std::move(entries));
    // Writer never creates the root, since out already exists. Its owner and mode are set from the
    // root's durable metadata after the tree is written.
    TRY(writer.folder(*root_, out));
    if (::chown(out.c_str(), root_->durable_meta.uid, root_->durable_meta.gid) < 0 ||
        ::chmod(out.c_str(), root_->durable_meta.mode) < 0)
        return base::fail_errno(out);
    return {};
}

}  // namespace crashfs
