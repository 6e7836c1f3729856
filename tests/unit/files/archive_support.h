// Shared pieces of the archive tests: in-memory streams, scratch folders
// (a private tmpfs when root), hand-built archives and a raw block walk.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fd.h"
#include "files/archive_records.h"
#include "files/archive_writer.h"
#include "files/stream.h"
#include "files/tar_format.h"

namespace files::testing {

struct StringSink : Sink {
    std::string out;
    base::Result<void> write(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
};

// Hands the bytes out in small, uneven reads, as a chunked container would.
struct StringSource : Source {
    std::string data;
    size_t at = 0;
    size_t step = 4093;
    explicit StringSource(std::string bytes, size_t read_size = 4093) : data(std::move(bytes)), step(read_size) {}
    base::Result<size_t> read(char* out, size_t size) override {
        size_t n = std::min({size, step, data.size() - at});
        std::memcpy(out, data.data() + at, n);
        at += n;
        return n;
    }
};

inline base::Fd open_dir(const std::string& path) {
    return base::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A folder of its own under /tmp, removed at the end. With `tmpfs` (root
// only) a tmpfs is mounted on it inside a mount namespace private to this
// test process, so nothing on the machine changes.
class Scratch {
public:
    explicit Scratch(bool tmpfs = false) {
        char name[] = "/tmp/volimo-files-XXXXXX";
        path_ = ::mkdtemp(name);
        if (tmpfs) {
            enter_private_namespace();
            mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=256m,mode=0755") == 0;
            EXPECT_TRUE(mounted_) << std::strerror(errno);
        }
    }
    ~Scratch() {
        // Folders left read-only by a test must be writable to go.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return fmt::format("{}/{}", path_, name); }

    static void enter_private_namespace() {
        static bool entered = false;
        if (entered) return;
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        entered = true;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs and owners"

// Builds archives entry by entry, valid or not, with the real block layer.
struct ArchiveBuilder {
    std::string bytes;

    void raw(std::string_view data) {
        bytes.append(data);
        bytes.append(tar::padded(data.size()) - data.size(), '\0');
    }
    void block(const tar::Block& b) { bytes.append(b.data(), b.size()); }
    void pax(const std::vector<std::pair<std::string, std::string>>& records) {
        std::string text;
        for (const auto& [k, v] : records) text += tar::pax_record(k, v);
        block(tar::pax_header(text.size()));
        raw(text);
    }
    void long_name(char type, std::string_view name) {
        block(tar::long_name_header(type, name.size() + 1));
        raw(std::string(name) + '\0');
    }
    void entry(char type, std::string_view path, std::string_view data = {}, std::string_view link = {},
               uint64_t mode = 0644) {
        if (link.size() > 100) long_name('K', link);
        if (path.size() > 100) long_name('L', path);
        tar::EntryHeader h;
        h.name = path;
        h.linkname = link;
        h.typeflag = type;
        h.mode = mode;
        h.uid = 0;
        h.gid = 0;
        h.size = data.size();
        h.mtime = 1700000000;
        h.atime = 5;
        block(tar::gnu_header(h));
        raw(data);
    }
    void first(std::string_view record = R"({"name":"x"})") { entry('0', kFirstEntryName, record, {}, 0600); }
    void end(bool zero_blocks = true) {
        pax({{"VOLIMO.end", "1"}});
        entry('0', kFirstEntryName, {}, {}, 0600);
        if (zero_blocks) bytes.append(2 * tar::kBlock, '\0');
    }
};

// One header and its data, as laid out in the stream.
struct RawEntry {
    size_t offset;
    tar::Block header;
    std::string data;
    char type() const { return header[tar::kTypeflag.offset]; }
    std::string_view field(tar::Field f) const { return tar::field(header, f); }
};

inline std::vector<RawEntry> raw_entries(const std::string& archive) {
    std::vector<RawEntry> out;
    for (size_t at = 0; at + tar::kBlock <= archive.size();) {
        RawEntry e;
        e.offset = at;
        std::memcpy(e.header.data(), archive.data() + at, tar::kBlock);
        if (tar::is_zero(e.header)) break;
        uint64_t size = tar::parse_unsigned(e.field(tar::kSize)).value();
        e.data = archive.substr(at + tar::kBlock, size);
        at += tar::kBlock + tar::padded(size);
        out.push_back(std::move(e));
    }
    return out;
}

inline std::string write_archive(const std::string& root, uint64_t disk_size = 256 << 20,
                                 uint64_t inode_limit = 100000, std::string_view record = R"({"id":1})",
                                 uint64_t saved_at = 1700000000) {
    StringSink sink;
    base::Fd fd = open_dir(root);
    auto written = write_disk_archive(fd.get(), sink, disk_size, inode_limit, record, saved_at);
    EXPECT_TRUE(written) << written.error().message;
    return sink.out;
}

}  // namespace files::testing
