// The writer's budgets, and files that change or vanish while it works.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "base/sys.h"
#include "files/archive_scan.h"
#include "files/tar_reader.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

void make_file(const std::string& path, const std::string& data) {
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    ASSERT_TRUE(base::sys::write_all(fd.get(), data));
}

// A sink that runs `act` once, when the header of the entry named `name`
// goes by: the moment between the writer's look at a file and its read.
struct WatchingSink : StringSink {
    std::string name;
    std::function<void()> act;
    base::Result<void> write(std::string_view bytes) override {
        if (act && bytes.size() == tar::kBlock && bytes[tar::kTypeflag.offset] != 'x' &&
            tar::c_string(bytes.substr(0, 100)) == name)
            std::exchange(act, nullptr)();
        return StringSink::write(bytes);
    }
};

base::Result<void> write_to(Sink& sink, const std::string& root, uint64_t disk_size, uint64_t inode_limit) {
    base::Fd fd = open_dir(root);
    return write_disk_archive(fd.get(), sink, disk_size, inode_limit, "{}", 1);
}

std::map<std::string, std::string> contents(const std::string& archive) {
    StringSource source(archive);
    TarReader reader(source);
    std::map<std::string, std::string> out;
    while (auto e = reader.next().value()) {
        std::string data;
        while (true) {
            auto piece = reader.data(1 << 20).value();
            if (piece.empty()) break;
            data.append(piece);
        }
        out[e->path] = data;
    }
    return out;
}

class ArchiveWriterTest : public ::testing::Test {
protected:
    void SetUp() override { SKIP_UNLESS_ROOT(); }
};

TEST_F(ArchiveWriterTest, StopsWhenTheFilesOutgrowTheDisk) {
    Scratch disk(true);
    make_file(disk / "a", std::string(3 * 4096, 'a'));
    StringSink sink;
    // Three pages of data do not fit a disk of two.
    auto pages = write_to(sink, disk.path(), 2 * 4096, 0);
    ASSERT_FALSE(pages);
    EXPECT_EQ(pages.error().message, kGrewMessage);
    EXPECT_TRUE(write_to(sink, disk.path(), 3 * 4096, 0));
    // The root and two entries take 3 × 1024 of inode space; a limit of two inodes
    // holds 2048.
    make_file(disk / "b", "");
    auto inodes = write_to(sink, disk.path(), 1 << 20, 2);
    ASSERT_FALSE(inodes);
    EXPECT_EQ(inodes.error().message, kGrewMessage);
    EXPECT_TRUE(write_to(sink, disk.path(), 1 << 20, 3));
}

TEST_F(ArchiveWriterTest, StopsAtTwiceTheDiskSize) {
    Scratch disk(true);
    // Attributes cost no pages but take room in the archive: 600 of 64 KiB,
    // written as hexadecimal, pass the 64 MiB the archive may take beyond
    // twice the (empty) disk's size.
    std::string value(65536, 'v');
    for (int i = 0; i < 600; ++i) {
        std::string path = disk / fmt::format("f{}", i);
        make_file(path, "");
        ASSERT_EQ(::setxattr(path.c_str(), "user.big", value.data(), value.size(), 0), 0) << std::strerror(errno);
    }
    StringSink sink;
    auto written = write_to(sink, disk.path(), 0, 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, kTooLargeMessage);
    EXPECT_LE(sink.out.size(), 64u << 20);
}

// Whatever the writer writes the reader takes: one file's records that the
// reader would refuse are refused by the writer first, naming the file.
TEST_F(ArchiveWriterTest, KeepsToTheBoundsTheReaderHolds) {
    struct Case {
        int attributes;  // of 64 KiB each, 128 KiB as records
        bool written;
    };
    for (Case c : {Case{200, true}, Case{300, false}}) {
        SCOPED_TRACE(c.attributes);
        Scratch disk(true);
        make_file(disk / "f", "data");
        std::string value(65536, 'v');
        for (int i = 0; i < c.attributes; ++i)
            ASSERT_EQ(::setxattr((disk / "f").c_str(), fmt::format("user.a{}", i).c_str(), value.data(), value.size(), 0),
                      0)
                << std::strerror(errno);
        StringSink sink;
        auto written = write_to(sink, disk.path(), 1 << 30, 0);
        if (!c.written) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message, fmt::format("f: {}", kTooManyRecordsMessage));
            continue;
        }
        ASSERT_TRUE(written) << written.error().message;
        StringSource source(sink.out, 1 << 20);
        auto scanned = scan_disk_archive(source);
        EXPECT_TRUE(scanned) << scanned.error().message;
    }
}

// Small files are read whole before their header, so the file here is
// larger than that.
TEST_F(ArchiveWriterTest, FileThatShrinksIsFilledWithZeros) {
    Scratch disk(true);
    make_file(disk / "f", std::string(200000, 'x'));
    WatchingSink sink;
    sink.name = "f";
    sink.act = [&] { ASSERT_EQ(::truncate((disk / "f").c_str(), 100), 0); };
    ASSERT_TRUE(write_to(sink, disk.path(), 1 << 20, 0));
    EXPECT_EQ(contents(sink.out).at("f"), std::string(100, 'x') + std::string(199900, '\0'));
    StringSource source(sink.out);
    EXPECT_TRUE(scan_disk_archive(source));
}

// The same through a sink on a file, where large parts go by sendfile.
TEST_F(ArchiveWriterTest, FileThatShrinksIsFilledWithZerosThroughAFile) {
    Scratch disk(true), out(true);
    make_file(disk / "f", std::string(1 << 20, 'x'));
    base::Fd file(::open((out / "copy").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct Watching : FdSink {
        using FdSink::FdSink;
        std::function<void()> act;
        base::Result<void> write(std::string_view bytes) override {
            if (act && bytes.size() == tar::kBlock && tar::c_string(bytes.substr(0, 100)) == "f")
                std::exchange(act, nullptr)();
            return FdSink::write(bytes);
        }
    } sink(file.get());
    sink.act = [&] { ASSERT_EQ(::truncate((disk / "f").c_str(), 100), 0); };
    ASSERT_TRUE(write_to(sink, disk.path(), 4 << 20, 0));
    ASSERT_TRUE(sink.flush());
    std::string archive = base::sys::read_file((out / "copy").c_str()).value();
    EXPECT_EQ(contents(archive).at("f"), std::string(100, 'x') + std::string((1 << 20) - 100, '\0'));
}

TEST_F(ArchiveWriterTest, FileThatGrowsIsCutAtItsSize) {
    Scratch disk(true);
    make_file(disk / "f", std::string(1 << 20, 'x'));
    WatchingSink sink;
    sink.name = "f";
    sink.act = [&] {
        base::Fd fd(::open((disk / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(base::sys::write_all(fd.get(), std::string(5000, 'y')));
    };
    ASSERT_TRUE(write_to(sink, disk.path(), 4 << 20, 0));
    EXPECT_EQ(contents(sink.out).at("f"), std::string(1 << 20, 'x'));
    StringSource source(sink.out);
    EXPECT_TRUE(scan_disk_archive(source));
}

TEST_F(ArchiveWriterTest, EntriesThatVanishAreLeftOut) {
    Scratch disk(true);
    make_file(disk / "a", "a");
    make_file(disk / "b", "b");
    ASSERT_EQ(::mkdir((disk / "c").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("t", (disk / "d").c_str()), 0);
    WatchingSink sink;
    sink.name = ".volimo-copy";
    // Once the walk has begun, every entry disappears before it is opened.
    sink.act = [&] {
        for (const char* name : {"a", "b", "d"}) ::unlink((disk / name).c_str());
        ::rmdir((disk / "c").c_str());
    };
    ASSERT_TRUE(write_to(sink, disk.path(), 1 << 20, 0));
    auto entries = contents(sink.out);
    EXPECT_EQ(entries.size(), 1u);  // the first and last entries share their name
}

TEST_F(ArchiveWriterTest, MountPointBecomesAnEmptyFolder) {
    Scratch disk(true);
    ASSERT_EQ(::chmod(disk.path().c_str(), 0751), 0);
    ASSERT_EQ(::mkdir((disk / "mnt").c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", (disk / "mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
    make_file(disk / "mnt/inside", "not ours");
    std::string archive = write_archive(disk.path());
    ::umount2((disk / "mnt").c_str(), MNT_DETACH);
    auto entries = raw_entries(archive);
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(std::string(tar::c_string(e.field(tar::kName))));
    EXPECT_TRUE(names.contains("mnt"));
    EXPECT_FALSE(names.contains("mnt/inside"));
    for (const auto& e : entries) {
        if (tar::c_string(e.field(tar::kName)) == "mnt") {
            EXPECT_EQ(tar::parse_unsigned(e.field(tar::kMode)), 0751u);
        }
    }
}

}  // namespace
}  // namespace files::testing
