// The tar reader against archives GNU tar writes in its three forms.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/stat.h>

#include "base/sys.h"
#include "files/tar_reader.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

// One entry as the reader gave it, with the pieces of its data joined.
struct Read {
    TarEntry entry;
    std::string data;
};

// Reads an archive to its end into a map keyed by entry path, so a later entry with the same path
// replaces an earlier one. Each entry's data is pulled with data(100) until an empty piece comes
// back, so data longer than 100 bytes takes several calls. Any failed call records a test failure,
// stops the reading and returns what was read so far.
std::map<std::string, Read> read_all(const std::string& archive) {
    StringSource source(archive, 777);
    TarReader reader(source);
    std::map<std::string, Read> out;
    for (;;) {
        auto next = reader.next();
        EXPECT_TRUE(next) << next.error().message;
        // A failed result or an empty one (the archive's end) ends the loop; the expectation above
        // has already marked a failure.
        if (!next || !*next) break;
        Read r{**next, {}};
        while (true) {
            auto piece = reader.data(100);
            EXPECT_TRUE(piece);
            if (!piece || piece->empty()) break;
            r.data.append(*piece);
        }
        out[r.entry.path] = r;
    }
    return out;
}

// Builds one tree and has the system tar pack it in each format. It then checks that the reader
// recovers a long path with its data, mode, owner, group and time, and a long link target.
TEST(TarReader, ReadsGnuPosixAndUstarArchives) {
    Scratch scratch;
    std::string tree = scratch / "tree";
    // The 70-byte last part fits the 100-byte name field, and the 60-byte directory goes in the
    // prefix field.
    std::string deep = std::string(60, 'p') + "/" + std::string(70, 'q');  // 131 bytes: a ustar prefix
    // 150 bytes is more than the 100-byte link field of a ustar header holds, so the link is
    // packed only in the gnu and posix archives.
    std::string long_target = std::string(150, 't');
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/" + deep.substr(0, 60)).c_str(), 0755), 0);
    ASSERT_TRUE(base::sys::write_all(
        base::Fd(::open((tree + "/" + deep).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640)).get(), "content"));
    ASSERT_EQ(::symlink(long_target.c_str(), (tree + "/link").c_str()), 0);

    for (std::string format : {"gnu", "posix", "ustar"}) {
        SCOPED_TRACE(format);
        std::string file = scratch / (format + ".tar");
        // Owners and times that a gnu archive can only hold in base-256.
        bool big = format == "gnu";
        // For gnu, 3000000 is above 2097151, the largest seven-digit octal value, and 8589934600
        // is 9 past 8589934591, the largest eleven-digit octal time; the other formats get values
        // that fit in octal.
        std::string command = fmt::format(
            "tar --format={} --numeric-owner --owner={} --group={} --mtime=@{} -cf '{}' -C '{}' {} {} 2>/dev/null",
            format, big ? 3000000 : 1000, big ? 3000001 : 1000, big ? "8589934600" : "1700000000", file, tree, deep,
            format == "ustar" ? "" : "link");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        auto entries = read_all(base::sys::read_file(file.c_str()).value());
        ASSERT_TRUE(entries.contains(deep));
        const Read& f = entries.at(deep);
        EXPECT_EQ(f.data, "content");
        // Only the permission bits are compared; the file was created with 0640.
        EXPECT_EQ(f.entry.mode & 07777, 0640u);
        // In tar's type flags, '0' is a regular file and '2' a symbolic link.
        EXPECT_EQ(f.entry.typeflag, '0');
        EXPECT_EQ(f.entry.uid, big ? 3000000u : 1000u);
        EXPECT_EQ(f.entry.gid, big ? 3000001u : 1000u);
        EXPECT_EQ(f.entry.mtime, big ? 8589934600 : 1700000000);
        if (format != "ustar") {
            ASSERT_TRUE(entries.contains("link"));
            EXPECT_EQ(entries.at("link").entry.typeflag, '2');
            EXPECT_EQ(entries.at("link").entry.link_target, long_target);
        }
    }
}

// A pax header gives path and linkpath to the symlink right after it, overriding the names in that
// entry's own header. The reader keeps every record as given, including one whose key it does not
// act on, and the following entry gets none of them.
TEST(TarReader, PaxRecordsBelongToTheNextEntryOnly) {
    ArchiveBuilder b;
    b.pax({{"path", "from-pax"}, {"linkpath", "target-from-pax"}, {"VOLIMO.mtime", "-5"}});
    b.entry('2', "header-name", {}, "header-target");
    b.entry('0', "plain", "x");
    // Two zero blocks of 512 bytes mark the archive's end.
    b.bytes.append(1024, '\0');
    auto entries = read_all(b.bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("from-pax").entry.link_target, "target-from-pax");
    EXPECT_EQ(entries.at("from-pax").entry.records,
              (tar::Records{{"path", "from-pax"}, {"linkpath", "target-from-pax"}, {"VOLIMO.mtime", "-5"}}));
    EXPECT_TRUE(entries.at("plain").entry.records.empty());
}

// Each case builds an archive the reader must reject and checks the message of the first error it
// reports.
TEST(TarReader, RefusesWhatItCannotRead) {
    struct Case {
        std::string name;
        std::function<void(ArchiveBuilder&)> build;
        std::string message;
    };
    // The extended headers claim 1 << 40 bytes. The pax record states a length of 9, while its
    // header and the record itself hold 6. The entry claims 1 << 50 bytes of data that never
    // follow.
    const std::vector<Case> cases = {
        {"huge long name", [](auto& b) { b.block(tar::long_name_header('L', uint64_t{1} << 40)); },
         "a tar extended header is too large"},
        {"huge pax header", [](auto& b) { b.block(tar::pax_header(uint64_t{1} << 40)); },
         "a tar extended header is too large"},
        {"malformed pax", [](auto& b) { b.block(tar::pax_header(6)); b.raw("9 a=b\n"); },
         "a tar extended header is malformed"},
        {"data beyond the end", [](auto& b) {
             tar::EntryHeader h;
             h.name = "x";
             // No data blocks follow this header, so reading the entry's data runs out of archive.
             h.size = uint64_t{1} << 50;
             b.block(tar::gnu_header(h));
         }, std::string(kCutShortMessage)},
        {"unreadable mode", [](auto& b) {
             tar::EntryHeader h;
             h.name = "x";
             tar::Block block = tar::gnu_header(h);
             // Offset 100 starts the header's mode field, and 9 is not an octal digit.
             std::memcpy(block.data() + 100, "09", 2);
             // The checksum is recomputed after the change, so the header passes its checksum
             // check and the mode is what fails.
             tar::set_checksum(block);
             b.block(block);
         }, "a tar header has an unreadable mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder b;
        c.build(b);
        StringSource source(b.bytes);
        TarReader reader(source);
        base::Error error;
        // Walks the entries and drains each one's data with data(1 << 20), keeping the first error
        // from either next() or data(). A clean end leaves error empty, and the message check then
        // fails.
        for (;;) {
            auto next = reader.next();
            if (!next) {
                error = next.error();
                break;
            }
            if (!*next) break;
            auto piece = reader.data(1 << 20);
            while (piece && !piece->empty()) piece = reader.data(1 << 20);
            if (!piece) {
                error = piece.error();
                break;
            }
        }
        EXPECT_EQ(error.message, c.message);
        // The saved-disk file lets its container judge such bytes first.
        EXPECT_TRUE(is_damage(error));
    }
}

}  // namespace
}  // namespace files::testing
