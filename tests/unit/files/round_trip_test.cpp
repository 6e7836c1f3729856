// A real tree on tmpfs written, scanned, restored with owners and compared.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include "base/sys.h"
#include "files/archive_restore.h"
#include "files/archive_scan.h"
#include "files/tar_reader.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

// Creates or truncates the file, writes all of data, then sets the mode again with fchmod. The
// mode given to open is reduced by the umask and has no effect on a file that already exists. A
// failed ASSERT here returns only from this helper, not from the test.
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) {
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_TRUE(base::sys::write_all(fd.get(), data));
    ASSERT_EQ(::fchmod(fd.get(), mode), 0);
}

// Sets both the access and modification times to one instant. AT_SYMLINK_NOFOLLOW makes a symlink
// get its own time, not its target's. Negative seconds give times before 1970.
void set_time(const std::string& path, int64_t seconds, long nanoseconds) {
    struct timespec t[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs the command through the shell and fails when the exit status is not 0. As in every void
// helper here, a fatal failure only leaves this function, so callers of build_tree check
// HasFatalFailure afterwards.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Everything the archive promises to keep about one entry.
struct Node {
    // 'd' for a folder, 'f' for a regular file, 'l' for a symlink and 'o' for every other kind, as
    // collect sets it.
    char kind;
    unsigned mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int64_t seconds = 0;
    long nanoseconds = 0;
    off_t size = 0;
    // st_blocks in 512-byte units, so a restored file with fewer blocks than its size shows that
    // holes were kept.
    blkcnt_t blocks = 0;
    // Only comparable within one tree; link_group turns it into sets of paths that can be compared
    // across trees.
    ino_t inode = 0;
    std::string content;  // file data, or a link's target
    // Only names that is_archived_attribute accepts; symlinks are given none.
    std::map<std::string, std::string> attributes;
};

// Collects the extended attributes of path itself, without following a symlink. llistxattr fills a
// 64 KiB buffer with NUL-separated names, so the loop steps by each name's length plus one. If the
// listing fails, n is -1, the loop does not run, and the map stays empty. A value that cannot be
// read is stored as empty.
std::map<std::string, std::string> attributes_of(const std::string& path) {
    std::map<std::string, std::string> out;
    char names[65536];
    ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
        std::string name(names + i);
        if (!is_archived_attribute(name)) continue;
        std::string value(65536, '\0');
        ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(got < 0 ? 0 : static_cast<size_t>(got));
        out[name] = value;
    }
    return out;
}

// Walks the tree depth first and stores one Node per entry in out, keyed by its path relative to
// root; the root itself is stored under "". lstat keeps symlinks from being followed. The mode
// keeps only the permission and set-id bits, so the type bits never enter comparisons. Because out
// is a map, the order directory_iterator returns entries in does not matter.
void collect(const std::string& root, const std::string& rel, std::map<std::string, Node>& out) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    Node node;
    node.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : 'o';
    node.mode = st.st_mode & 07777;
    node.uid = st.st_uid;
    node.gid = st.st_gid;
    node.seconds = st.st_mtim.tv_sec;
    node.nanoseconds = st.st_mtim.tv_nsec;
    node.size = st.st_size;
    node.blocks = st.st_blocks;
    node.inode = st.st_ino;
    if (node.kind != 'l') node.attributes = attributes_of(path);
    // An unreadable file gets the content "?", so a comparison still runs and fails on it.
    if (node.kind == 'f') node.content = base::sys::read_file(path.c_str()).value_or("?");
    if (node.kind == 'l') {
        node.content.resize(4096);
        // readlink does not add a NUL, so the buffer is cut to the length it returned.
        node.content.resize(static_cast<size_t>(::readlink(path.c_str(), node.content.data(), 4096)));
    }
    out[rel] = node;
    if (node.kind != 'd') return;
    for (const auto& e : std::filesystem::directory_iterator(path))
        collect(root, rel.empty() ? e.path().filename().string() : rel + "/" + e.path().filename().string(), out);
}

// Returns every non-folder path in tree that shares the inode of path, path included. Comparing
// these sets of names lets trees with different inode numbers be compared. The tree must hold
// path, since at() throws otherwise.
std::set<std::string> link_group(const std::map<std::string, Node>& tree, const std::string& path) {
    std::set<std::string> group;
    for (const auto& [p, n] : tree)
        if (n.kind != 'd' && n.inode == tree.at(path).inode) group.insert(p);
    return group;
}

// Counts path components: "" gives 0, "a" gives 1 and "a/b" gives 2. The deepest of the 257 nested
// d folders has depth 257 and is kept, while what lies inside it has depth 258 and is left out.
size_t depth_of(const std::string& rel) { return rel.empty() ? 0 : std::count(rel.begin(), rel.end(), '/') + 1; }

class RoundTrip : public ::testing::Test {
protected:
    // Tests in this fixture chown to other users and set trusted attributes, which needs root.
    void SetUp() override { SKIP_UNLESS_ROOT(); }
};

// The tree: every kind of entry, owners, modes, times, holes, attributes
// and ACLs, a folder too deep to go inside, and kinds the archive leaves out.
void build_tree(const Scratch& disk) {
    const std::string& r = disk.path();
    ASSERT_EQ(::mkdir((r + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((r + "/a/b").c_str(), 0711), 0);
    ASSERT_EQ(::mkdir((r + "/ro").c_str(), 0700), 0);
    write_file(r + "/a/plain", "hello, world\n", 0640);
    write_file(r + "/empty", "", 0600);
    write_file(r + "/ro/inside", "kept inside a read-only folder", 0444);
    write_file(r + "/a/b/setid", "x", 06755);
    ASSERT_EQ(::chown((r + "/a/b/setid").c_str(), 1000, 1000), 0);
    // chown clears the set-id bits of an executable file, so the mode is set again after it.
    ASSERT_EQ(::chmod((r + "/a/b/setid").c_str(), 06755), 0);
    {
        base::Fd hole(::open((r + "/hole").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // A 1 MiB file with no data at all: its restored copy must hold 0 blocks.
        ASSERT_EQ(::ftruncate(hole.get(), 1 << 20), 0);
        base::Fd sparse(::open((r + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        std::string page(4096, 'S');
        ASSERT_EQ(::pwrite(sparse.get(), page.data(), page.size(), 0), 4096);
        page.assign(4096, 'T');
        ASSERT_EQ(::pwrite(sparse.get(), page.data(), page.size(), 1 << 20), 4096);
        // One page of S at offset 0 and one page of T at 1 MiB in a 2 MiB file: 2 × 4096 = 8192
        // bytes of data, everything else hole.
        ASSERT_EQ(::ftruncate(sparse.get(), 2 << 20), 0);
        // Small files are read whole before their header is written: a
        // hole among their few pages, and zeros written as data, both
        // come back as they were.
        base::Fd small(::open((r + "/small-sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        page.assign(4096, 'U');
        ASSERT_EQ(::pwrite(small.get(), page.data(), page.size(), 0), 4096);
        // One page of U, then one byte V at 12288, giving a size of 12289 with pages 1 and 2 as a
        // hole. The two data pages give 8192 bytes of blocks.
        ASSERT_EQ(::pwrite(small.get(), "V", 1, 3 * 4096), 1);
        base::Fd small_hole(::open((r + "/small-hole").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // 3000 bytes, all hole.
        ASSERT_EQ(::ftruncate(small_hole.get(), 3000), 0);
    }
    // Zeros written as data: 5000 bytes fill two pages on tmpfs, and their copy must hold those
    // 8192 bytes too, not become a hole.
    write_file(r + "/zeros", std::string(5000, '\0'), 0644);
    // A second name in another folder, so the link group spans folders.
    ASSERT_EQ(::link((r + "/a/plain").c_str(), (r + "/a/b/second-name").c_str()), 0);
    // Link targets of 127 and 128 bytes (3 + 125), both longer than a tar header's 100-byte
    // link-name field.
    ASSERT_EQ(::symlink(std::string(127, 'x').c_str(), (r + "/link127").c_str()), 0);
    ASSERT_EQ(::symlink(("../" + std::string(125, 'y')).c_str(), (r + "/a/link128").c_str()), 0);
    // lchown changes the owner of the symlink itself, not of its target.
    ASSERT_EQ(::lchown((r + "/a/link128").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::setxattr((r + "/a/plain").c_str(), "user.x", "ab", 2, 0), 0);
    // An attribute with an empty value must come back present and empty.
    ASSERT_EQ(::setxattr((r + "/a/plain").c_str(), "user.empty", "", 0, 0), 0);
    ASSERT_EQ(::setxattr((r + "/a").c_str(), "user.folder", "f", 1, 0), 0);
    ASSERT_EQ(::setxattr(r.c_str(), "user.root", "r", 1, 0), 0);
    ASSERT_EQ(::setxattr(r.c_str(), "trusted.volimo.key", "00", 2, 0), 0);
    // The ACLs become system.posix_acl_access and system.posix_acl_default attributes, which the
    // checks further down look for.
    run(fmt::format("setfacl -m u:1234:rw,g:55:r '{}/a/plain'", r));
    run(fmt::format("setfacl -d -m u:1234:rx '{}/a/b'", r));
    run(fmt::format("setfacl -m u:99:rwx '{}/a/b'", r));
    ASSERT_EQ(::chown((r + "/a/plain").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chown((r + "/a").c_str(), 4321, 8765), 0);
    ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0644), 0);
    {
        // Binding creates the socket file. The size check keeps room for the NUL that the zeroed
        // sun_path supplies after the copied path.
        base::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string where = r + "/socket";
        ASSERT_LT(where.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, where.c_str(), where.size());
        ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    std::string deep = r;
    // 257 nested folders named d; the deepest is kept, and the file and folder put inside it are
    // left out.
    for (int level = 1; level <= 257; ++level) {
        deep += "/d";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    write_file(deep + "/too-deep", "left out");
    ASSERT_EQ(::mkdir((deep + "/too-deep-folder").c_str(), 0755), 0);
    write_file(r + "/a/old", "before 1970");
    // -6 s plus 750000000 ns, that is 5.25 s before 1970.
    set_time(r + "/a/old", -6, 750000000);
    set_time(r + "/a/plain", 1700000000, 123456789);
    set_time(r + "/link127", 1600000000, 999999999);
    set_time(r + "/a/link128", -100, 1);
    set_time(r + "/a/b", 1234567890, 987654321);
    // Folder times are set after everything inside them is made, since creating an entry changes
    // its folder's mtime.
    set_time(r + "/a", -1, 5);
    // ro is made read-only only after its file is written, so the restore must also write into a
    // folder it then makes read-only.
    ASSERT_EQ(::chmod((r + "/ro").c_str(), 0500), 0);
    set_time(r + "/ro", 1500000000, 42);
}

TEST_F(RoundTrip, RestoresTheSameTreeWithOwners) {
    Scratch src(true), dst(true);
    build_tree(src);
    if (HasFatalFailure()) return;
    // The JSON given here is what the scan returns as first_record.
    std::string archive = write_archive(src.path(), 256 << 20, 100000, R"({"id":7})");

    // Each pass reads its own StringSource over the same archive bytes.
    StringSource scan_source(archive);
    auto scan = scan_disk_archive(scan_source);
    ASSERT_TRUE(scan) << scan.error().message;
    EXPECT_EQ(scan->first_record, R"({"id":7})");

    StringSource source(archive);
    base::Fd root = open_dir(dst.path());
    // With Owners::archived, the restore gives each entry the uid and gid stored in the archive.
    auto restored = restore_disk_archive(source, root.get(), Owners::archived);
    ASSERT_TRUE(restored) << restored.error().message;

    std::map<std::string, Node> before, after;
    collect(src.path(), "", before);
    collect(dst.path(), "", after);
    for (const auto& [path, node] : before) {
        SCOPED_TRACE(path);
        // Fifos, sockets and anything below the 257th level must not appear in the restored tree.
        bool left_out = node.kind == 'o' || depth_of(path) > 257;
        if (left_out) {
            EXPECT_FALSE(after.contains(path));
            continue;
        }
        ASSERT_TRUE(after.contains(path));
        const Node& copy = after.at(path);
        EXPECT_EQ(copy.kind, node.kind);
        EXPECT_EQ(copy.attributes, node.attributes);
        if (path.empty()) continue;  // the root keeps the mode, owner and times it was given
        EXPECT_EQ(copy.mode, node.mode);
        EXPECT_EQ(copy.uid, node.uid);
        EXPECT_EQ(copy.gid, node.gid);
        EXPECT_EQ(copy.seconds, node.seconds);
        EXPECT_EQ(copy.nanoseconds, node.nanoseconds);
        EXPECT_EQ(copy.content, node.content);
        if (node.kind == 'f') {
            EXPECT_EQ(copy.size, node.size);
            // The copy may take fewer blocks than the original but never more, so no hole is
            // filled in.
            EXPECT_LE(copy.blocks, node.blocks) << "holes must stay holes";
            EXPECT_EQ(link_group(after, path), link_group(before, path));
        }
    }
    // Nothing appears in the copy that the source did not have.
    for (const auto& [path, node] : after) EXPECT_TRUE(before.contains(path)) << path;
    // Worked numbers: the two 4096-byte pages of sparse are 16 blocks of 512 bytes, that is 8192.
    EXPECT_EQ(after.at("sparse").blocks * 512, 8192);
    EXPECT_EQ(after.at("hole").blocks, 0);
    EXPECT_EQ(after.at("small-sparse").blocks * 512, 8192);
    EXPECT_EQ(after.at("small-hole").blocks, 0);
    EXPECT_EQ(after.at("zeros").blocks * 512, 8192);
    EXPECT_EQ(after.at("a/b/second-name").inode, after.at("a/plain").inode);
    // The walk above compares like with like; these make sure the tree had
    // what it was meant to have.
    EXPECT_TRUE(after.at("a/plain").attributes.contains("system.posix_acl_access"));
    EXPECT_EQ(after.at("a/plain").attributes.at("user.x"), "ab");
    EXPECT_TRUE(after.at("a/b").attributes.contains("system.posix_acl_default"));
    EXPECT_EQ(after.at("").attributes.at("user.root"), "r");
    EXPECT_EQ(after.at("a/old").seconds, -6);
    EXPECT_EQ(after.at("a/old").nanoseconds, 750000000);
    EXPECT_EQ(after.at("a").seconds, -1);
    EXPECT_EQ(after.at("ro").mode, 0500u);
    EXPECT_EQ(after.at("ro/inside").content, "kept inside a read-only folder");
    EXPECT_EQ(after.at("a/b/setid").mode, 06755u);
    EXPECT_EQ(after.at("a/link128").uid, 4242u);
    EXPECT_EQ(after.at("a/plain").uid, 1234u);
    EXPECT_EQ(after.at("sparse").content.substr(1 << 20, 4096), std::string(4096, 'T'));
    std::string deepest;
    // Builds "d/d/…/d" with 257 components, the deepest folder that is kept.
    for (int level = 1; level <= 257; ++level) deepest += level == 1 ? "d" : "/d";
    EXPECT_TRUE(after.contains(deepest));
    EXPECT_FALSE(after.contains(deepest + "/too-deep"));

    // The scan's needs: the sparse file's two pages, the 128-byte link's page,
    // and the small files' pages.
    EXPECT_EQ(scan->data_bytes % 4096, 0u);
    EXPECT_GE(scan->data_bytes, 3u * 4096);
    // Each kept inode counts once, the root and all 257 d folders included.
    EXPECT_EQ(scan->inodes, before.size() - 1 /* second name */ - 2 /* fifo, socket */ - 2 /* too deep */);
}

// A file made in a folder that hands its group on takes that group; with
// owners kept it still ends with its archived owner and group, whether or
// not these are the ones it was made with.
TEST_F(RoundTrip, OwnersInAFolderThatHandsOnItsGroup) {
    // dst is given group 777 and the set-group-id bit, so every file made in it is created with
    // group 777. The files with group 0 must be changed back, and those with 777 already match.
    Scratch src(true), dst(true);
    const std::string& r = src.path();
    ASSERT_EQ(::mkdir((r + "/sub").c_str(), 0755), 0);
    struct Owned {
        std::string path;
        uid_t uid;
        gid_t gid;
    };
    const std::vector<Owned> files = {
        {"root-owned", 0, 0},  {"in-the-group", 0, 777}, {"another", 1234, 4321},
        {"sub/root-owned", 0, 0}, {"sub/in-the-group", 0, 777},
    };
    for (const auto& f : files) {
        write_file(r + "/" + f.path, f.path);
        ASSERT_EQ(::chown((r + "/" + f.path).c_str(), f.uid, f.gid), 0);
    }
    std::string archive = write_archive(r);
    ASSERT_EQ(::chown(dst.path().c_str(), 0, 777), 0);
    ASSERT_EQ(::chmod(dst.path().c_str(), 02755), 0);
    StringSource source(archive);
    base::Fd root = open_dir(dst.path());
    auto restored = restore_disk_archive(source, root.get(), Owners::archived);
    ASSERT_TRUE(restored) << restored.error().message;
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        struct stat st;
        ASSERT_EQ(::stat((dst.path() + "/" + f.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, f.uid);
        EXPECT_EQ(st.st_gid, f.gid);
        // Changing the owner back must leave the 0644 mode with no set-id bit added.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// As the command line does it: any user, any file system, the files left
// to whoever restores them.
TEST(RoundTripAsUser, RestoresWithoutOwners) {
    // These Scratch folders are made without the argument the root tests pass.
    Scratch src, dst;
    const std::string& r = src.path();
    ASSERT_EQ(::mkdir((r + "/ro").c_str(), 0700), 0);
    write_file(r + "/ro/inside", "inside", 0400);
    write_file(r + "/x", "exec", 0755);
    ASSERT_EQ(::link((r + "/x").c_str(), (r + "/ro/x-again").c_str()), 0);
    ASSERT_EQ(::symlink("x", (r + "/s").c_str()), 0);
    set_time(r + "/ro/inside", -6, 750000000);
    set_time(r + "/x", 1700000000, 1);
    // As a plain user, the restore must write ro/inside and ro/x-again before ro becomes 0500.
    ASSERT_EQ(::chmod((r + "/ro").c_str(), 0500), 0);
    set_time(r + "/ro", 1000, 999999999);
    std::string archive = write_archive(r);
    StringSource source(archive);
    base::Fd root = open_dir(dst.path());
    // With Owners::caller, every restored entry belongs to the effective user.
    auto restored = restore_disk_archive(source, root.get(), Owners::caller);
    ASSERT_TRUE(restored) << restored.error().message;

    std::map<std::string, Node> before, after;
    collect(r, "", before);
    collect(dst.path(), "", after);
    // Nothing here is of a kind that is left out, so both trees have the same number of entries.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [path, node] : before) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(after.contains(path));
        if (path.empty()) continue;
        const Node& copy = after.at(path);
        EXPECT_EQ(copy.kind, node.kind);
        if (node.kind != 'l') {
            EXPECT_EQ(copy.mode, node.mode);
        }
        EXPECT_EQ(copy.uid, ::geteuid());
        EXPECT_EQ(copy.seconds, node.seconds);
        EXPECT_EQ(copy.nanoseconds, node.nanoseconds);
        EXPECT_EQ(copy.content, node.content);
    }
    // The hard link is kept even though one of its names is inside the read-only folder.
    EXPECT_EQ(after.at("ro/x-again").inode, after.at("x").inode);
}

// Through files on both ends, where the kernel moves the large parts.
TEST(RoundTripAsUser, ThroughArchiveFiles) {
    Scratch src, dst, out;
    std::string big;
    // Eight hex digits per step until the text reaches 1 MiB + 37 bytes, so big ends at 1048616
    // bytes, 40 bytes past a whole MiB.
    for (int i = 0; big.size() < (1 << 20) + 37; ++i) big += fmt::format("{:08x}", i * 2654435761u);
    write_file(src / "big", big);
    write_file(src / "small", "small");
    {
        base::Fd sparse(::open((src / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        // 300000 bytes of big at 1 MiB in a 3 MiB file: data between two holes.
        ASSERT_EQ(::pwrite(sparse.get(), big.data(), 300000, 1 << 20), 300000);
        ASSERT_EQ(::ftruncate(sparse.get(), 3 << 20), 0);
    }
    {
        base::Fd file(::open((out / "copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        FdSink sink(file.get());
        base::Fd root = open_dir(src.path());
        ASSERT_TRUE(write_disk_archive(root.get(), sink, 64 << 20, 0, "{}", 1));
        // The sink is flushed, and the file closed with its scope, before the archive is opened
        // again for reading.
        ASSERT_TRUE(sink.flush());
    }
    base::Fd archive(::open((out / "copy").c_str(), O_RDONLY | O_CLOEXEC));
    FdSource source(archive.get());
    base::Fd root = open_dir(dst.path());
    auto restored = restore_disk_archive(source, root.get(), Owners::caller);
    ASSERT_TRUE(restored) << restored.error().message;
    for (const char* name : {"big", "small", "sparse"}) {
        EXPECT_EQ(base::sys::read_file((dst / name).c_str()).value(), base::sys::read_file((src / name).c_str()).value())
            << name;
    }
}

// The sparse file's entry holds only its 8192 bytes of data, while VOLIMO.size keeps the real size
// (2 << 20 = 2097152) and VOLIMO.parts lists offset+length pairs. A file that is all hole has
// empty parts, and an empty file has no records at all, so the two can be told apart.
TEST_F(RoundTrip, SparseFileRecords) {
    Scratch src(true);
    {
        base::Fd sparse(::open((src / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        std::string page(4096, 'S');
        ASSERT_EQ(::pwrite(sparse.get(), page.data(), page.size(), 0), 4096);
        ASSERT_EQ(::pwrite(sparse.get(), page.data(), page.size(), 1 << 20), 4096);
        ASSERT_EQ(::ftruncate(sparse.get(), 2 << 20), 0);
        base::Fd hole(::open((src / "hole").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(hole.get(), 1 << 20), 0);
        write_file(src / "empty", "");
    }
    std::string archive = write_archive(src.path());
    StringSource source(archive);
    TarReader reader(source);
    std::map<std::string, TarEntry> entries;
    while (auto e = reader.next().value()) entries[e->path] = *e;
    auto records = [&](const std::string& path) {
        std::map<std::string, std::string> out;
        for (const auto& [k, v] : entries.at(path).records) out[k] = v;
        return out;
    };
    EXPECT_EQ(entries.at("sparse").size, 8192u);
    EXPECT_EQ(records("sparse"), (std::map<std::string, std::string>{{"VOLIMO.size", "2097152"},
                                                                       {"VOLIMO.parts", "0+4096,1048576+4096"}}));
    EXPECT_EQ(entries.at("hole").size, 0u);
    EXPECT_EQ(records("hole"),
              (std::map<std::string, std::string>{{"VOLIMO.size", "1048576"}, {"VOLIMO.parts", ""}}));
    EXPECT_EQ(entries.at("empty").size, 0u);
    EXPECT_TRUE(records("empty").empty());
}

TEST_F(RoundTrip, GnuTarListsTheArchive) {
    Scratch src(true), out(false);
    build_tree(src);
    if (HasFatalFailure()) return;
    std::string archive = write_archive(src.path());
    std::string file = out / "copy.tar";
    // The temporary Fd closes the file at the end of this statement, once the archive is written.
    ASSERT_TRUE(base::sys::write_all(base::Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).get(), archive));
    // tar must list the archive verbosely with exit status 0; its messages go to a file instead of
    // the test's output.
    run(fmt::format("tar -tvf '{}' >/dev/null 2>'{}'", file, out / "errors"));
    run(fmt::format("tar -tf '{}' >'{}' 2>/dev/null", file, out / "names"));

    // Multisets, since ".volimo-copy" names both the first and the last entry.
    std::multiset<std::string> listed, expected;
    std::string names = base::sys::read_file((out / "names").c_str()).value();
    for (size_t at = 0; at < names.size();) {
        size_t nl = names.find('\n', at);
        listed.insert(names.substr(at, nl - at));
        at = nl + 1;
    }
    StringSource source(archive);
    TarReader reader(source);
    while (auto e = reader.next().value()) expected.insert(e->path);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(listed.count(".volimo-copy"), 2u);
}

}  // namespace
}  // namespace files::testing
