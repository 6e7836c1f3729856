/*
 * Tests the saved-disk file end to end. write_saved_disk saves the tree that make_tree builds; the
 * tests mostly call the detail form so they can pass a small iteration count. read_saved_disk
 * checks the whole file, and restore writes the tree back into an empty folder. Other tests read
 * raw bytes to pin the layout: a fixed header, then numbered chunks each followed by a tag when
 * locked. After the chunks comes an end record holding a mark, the chunk count and a digest, plus
 * a seal when locked. Spoiling tests change bytes and check the reader's exact message. Progress
 * callbacks and a hook run between writing and read-back show that a stopped or failed save leaves
 * no new file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "savedfile/chunk_stream.h"
#include "savedfile/saved.h"
#include "files/archive_writer.h"
#include "tests/unit/savedfile/saved_support.h"

namespace savedfile {
namespace {

using testing::Scratch;

// Few iterations keep the tests quick; the reader takes any from the header.
constexpr uint32_t kTestIterations = 1000;
// Passed only when saving and reading the locked variant.
constexpr std::string_view kPassword = "correct horse";

// Space one chunk takes in the file: its header, a full kChunkSize body, and a tag when locked.
// These helpers treat every chunk as full-sized, the last one included, which the layout tests
// confirm by the size dividing evenly.
size_t chunk_span(bool locked) { return kChunkHeaderSize + kChunkSize + (locked ? kTagSize : 0); }
// Offset of chunk index, e.g. chunk 2 of an open file sits at kHeaderSize + 2 * chunk_span(false).
size_t chunk_at(size_t index, bool locked) { return kHeaderSize + index * chunk_span(locked); }
// Everything after the last chunk: the end record, plus the seal tag when locked.
size_t trailer(bool locked) { return kEndRecordSize + (locked ? kTagSize : 0); }

// Little-endian read: byte at + i contributes bits 8*i upward, so bytes 02 00 00 00 00 00 00 00
// give 2.
uint64_t u64_at(const std::string& bytes, size_t at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}
// Reads eight bytes and keeps the low four, so eight bytes must exist from at.
uint32_t u32_at(const std::string& bytes, size_t at) { return static_cast<uint32_t>(u64_at(bytes, at) & 0xffffffff); }

// Each test gets a fresh Scratch folder holding the source tree "disk", an empty "target" and the
// file "out.saved".
class SavedDisk : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_tree(disk_path());
        std::filesystem::create_directory(target_path());
    }
    std::string disk_path() const { return scratch / "disk"; }
    std::string target_path() const { return scratch / "target"; }
    std::string file() const { return scratch / "out.saved"; }

    // Uses the detail entry point so the save can run with kTestIterations, and passes false for
    // force. The file must therefore not already exist.
    void save(bool locked, std::string key = "00112233445566778899aabbccddeeff") {
        auto root = testing::open_dir(disk_path());
        std::optional<std::string_view> password;
        if (locked) password = kPassword;
        auto saved = detail::write_saved_disk(root.get(), testing::disk_named("Build", key), file(), password, false,
                                              kTestIterations);
        ASSERT_TRUE(saved) << saved.error().message;
    }

    Scratch scratch;
};

// Runs once per mode. The file and target are cleared first, since save refuses an existing file
// and listing compares the whole target.
TEST_F(SavedDisk, RoundTripGivesBackTheTree) {
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "not locked");
        std::filesystem::remove(file());
        std::filesystem::remove_all(target_path());
        std::filesystem::create_directory(target_path());
        save(locked);
        std::optional<std::string_view> password;
        if (locked) password = kPassword;
        auto read = read_saved_disk(file(), password);
        ASSERT_TRUE(read) << read.error().message;
        // The record keeps the disk name, and access is me because the source root is not opened
        // to all.
        EXPECT_EQ(read->record(), (SavedRecord{"Build", protocol::Access::me}));
        EXPECT_EQ(read->header().locked(), locked);
        EXPECT_EQ(read->scan().inodes, 7u);  // root, 3 files, 2 folders, the link
        // first_record is the record's JSON, keys in the order saved_record_json writes them.
        EXPECT_EQ(read->scan().first_record, R"({"name":"Build","access":"me"})");
        auto target = testing::open_dir(target_path());
        auto restored = read->restore(target.get());
        ASSERT_TRUE(restored) << restored.error().message;
        // listing compares mode, file contents and link targets for every path, so permissions and
        // the symbolic link must come back too.
        EXPECT_EQ(testing::listing(target_path()), testing::listing(disk_path()));
    }
}

// Mode 01777 on the root is the case where the saved record's access becomes all.
TEST_F(SavedDisk, ARootOpenToAllIsSavedAsAll) {
    ::chmod(disk_path().c_str(), 01777);
    save(false);
    auto read = read_saved_disk(file(), std::nullopt);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->record().access, protocol::Access::all);
}

// Fixed header offsets for an open file, named as the spoiling cases use them. Layout 2 sits at 8,
// flags 0 at 12, the disk size at 16, chunk size 65536 at 24 and iterations 0 at 28. The 32-digit
// key decoded at 32, the save time at 48 and kind 1 at 60; the rest are zeros.
TEST_F(SavedDisk, HeaderOfAFileNotLocked) {
    save(false);
    std::string bytes = testing::read_bytes(file());
    EXPECT_EQ(bytes.substr(0, 8), "QVMVIMG1");
    EXPECT_EQ(u32_at(bytes, 8), 2u);
    EXPECT_EQ(u32_at(bytes, 12), 0u);
    EXPECT_GT(u64_at(bytes, 16), 0u);
    EXPECT_EQ(u32_at(bytes, 24), 65536u);
    EXPECT_EQ(u32_at(bytes, 28), 0u);
    EXPECT_EQ(bytes.substr(32, 16), std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
    // Saved within a minute of the test's own clock.
    EXPECT_NEAR(static_cast<double>(u64_at(bytes, 48)), static_cast<double>(::time(nullptr)), 60);
    EXPECT_EQ(bytes[60], 1);
    EXPECT_EQ(bytes.substr(56, 4), std::string(4, '\0'));
    EXPECT_EQ(bytes.substr(61, 3), std::string(3, '\0'));
    EXPECT_EQ(bytes.substr(64, 64), std::string(64, '\0'));
    // No seal: the end record closes the file, after whole chunks.
    size_t chunks = (bytes.size() - kHeaderSize - kEndRecordSize) / chunk_span(false);
    EXPECT_EQ(bytes.size(), chunk_at(chunks, false) + kEndRecordSize);
    EXPECT_EQ(bytes.substr(chunk_at(chunks, false), 8), "QVMVEND1");
    // The end record's count matches the number of chunks found.
    EXPECT_EQ(u64_at(bytes, chunk_at(chunks, false) + 8), chunks);
    for (size_t i = 0; i < chunks; ++i) {
        // Each chunk header begins with its own index, and when not locked the eight bytes after
        // it are zero.
        EXPECT_EQ(u64_at(bytes, chunk_at(i, false)), i);
        EXPECT_EQ(u64_at(bytes, chunk_at(i, false) + 8), 0u);
    }
}

TEST_F(SavedDisk, HeaderOfALockedFile) {
    // "not a key" is not 32 hex digits, so the key field at 32 is written as zeros while saving
    // still succeeds.
    save(true, "not a key");
    std::string bytes = testing::read_bytes(file());
    // Locked gives layout 3 and flags 2, and iterations at 28 store the count the save used.
    EXPECT_EQ(u32_at(bytes, 8), 3u);
    EXPECT_EQ(u32_at(bytes, 12), 2u);
    EXPECT_EQ(u32_at(bytes, 24), 65536u);
    EXPECT_EQ(u32_at(bytes, 28), kTestIterations);
    EXPECT_EQ(bytes.substr(32, 16), std::string(16, '\0'));  // the key was not 32 digits
    EXPECT_NE(bytes.substr(64, 16), std::string(16, '\0'));  // salt
    EXPECT_NE(bytes.substr(80, 32), std::string(32, '\0'));  // key check and its tag
    EXPECT_EQ(bytes.substr(112, 16), std::string(16, '\0'));
    // Same count-by-remainder check, with the seal tag included in the trailer.
    size_t chunks = (bytes.size() - kHeaderSize - trailer(true)) / chunk_span(true);
    EXPECT_EQ(bytes.size(), chunk_at(chunks, true) + trailer(true));
    EXPECT_EQ(bytes.substr(chunk_at(chunks, true), 8), "QVMVEND1");
}

// Without an iteration argument, the public write_saved_disk writes 600000 iterations and layout
// 3, and the result reads back with the same password.
TEST_F(SavedDisk, TheRealSaveTakesSixHundredThousandIterations) {
    auto root = testing::open_dir(disk_path());
    auto saved = write_saved_disk(root.get(), testing::disk_named("Build"), file(), kPassword, false);
    ASSERT_TRUE(saved) << saved.error().message;
    auto header = read_saved_disk_header(file());
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_EQ(header->iterations, 600000u);
    EXPECT_EQ(header->layout, 3u);
    auto read = read_saved_disk(file(), kPassword);
    ASSERT_TRUE(read) << read.error().message;
}

TEST_F(SavedDisk, AnExistingFileIsSavedOverOnlyWithForce) {
    testing::write_bytes(file(), "old");
    ::chmod(file().c_str(), 0644);
    auto root = testing::open_dir(disk_path());
    // Without force an existing file gives EEXIST and its contents are left untouched.
    auto refused = detail::write_saved_disk(root.get(), testing::disk_named("Build"), file(), std::nullopt, false, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(testing::read_bytes(file()), "old");
    // With force the save succeeds. The result has mode 0600 even though the old file was 0644.
    auto forced = detail::write_saved_disk(root.get(), testing::disk_named("Build"), file(), std::nullopt, true, 1);
    ASSERT_TRUE(forced) << forced.error().message;
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(read_saved_disk(file(), std::nullopt));
}

// Each pass tells how far it came, ending at all of it; a progress that
// says stop stops the pass with its own error, and a save stopped leaves no
// file, not even the hidden one it was writing.
TEST_F(SavedDisk, PassesTellHowFarTheyCameAndStopWhenTold) {
    std::vector<std::pair<uint64_t, uint64_t>> told;
    // Records every call and never asks to stop.
    WorkProgress noting = [&](uint64_t done, uint64_t total) -> base::Result<void> {
        told.emplace_back(done, total);
        return {};
    };
    // Checks the last report reached done == total and, if a total is given, that it matches. It
    // also checks the reported pairs came in non-decreasing order, then clears them for the next
    // pass.
    auto all_told = [&](std::optional<uint64_t> total) {
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back().first, told.back().second);
        if (total) EXPECT_EQ(told.back().second, *total);
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
        told.clear();
    };
    auto root = testing::open_dir(disk_path());
    ASSERT_TRUE(detail::write_saved_disk(root.get(), testing::disk_named("Build"), file(), std::nullopt, false, 1,
                                         noting));
    // The save's total is not checked, since nothing tells the test what it counts.
    all_told(std::nullopt);
    uint64_t size = testing::read_bytes(file()).size();
    auto read = read_saved_disk(file(), std::nullopt, noting);
    ASSERT_TRUE(read) << read.error().message;
    // Reading counts through the file's size in bytes, and so does restore below.
    all_told(size);
    auto target = testing::open_dir(target_path());
    ASSERT_TRUE(read->restore(target.get(), noting));
    all_told(size);

    // Fails on its first call, so each pass stops at its first report.
    WorkProgress stop = [](uint64_t, uint64_t) -> base::Result<void> { return base::fail("interrupted"); };
    std::string stopped_file = scratch / "stopped.saved";
    auto stopped =
        detail::write_saved_disk(root.get(), testing::disk_named("Build"), stopped_file, std::nullopt, false, 1, stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "interrupted");
    // No entry named after the hidden working file may be left behind in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".stopped.saved")) << entry.path();
    EXPECT_FALSE(std::filesystem::exists(stopped_file));
    // The earlier good file is used, so the stop comes from progress and not from damage.
    auto read_stopped = read_saved_disk(file(), std::nullopt, stop);
    ASSERT_FALSE(read_stopped);
    EXPECT_EQ(read_stopped.error().message, "interrupted");
    // Restore from the read that already succeeded stops the same way.
    auto restore_stopped = read->restore(target.get(), stop);
    ASSERT_FALSE(restore_stopped);
    EXPECT_EQ(restore_stopped.error().message, "interrupted");
}

// One way of spoiling a saved file, and what reading it must say.
struct Spoiled {
    std::string what;
    bool locked;
    std::function<void(std::string&)> spoil;
    // nullopt when the file is open or when the case tests a missing password.
    std::optional<std::string_view> password;
    // Exact message read_saved_disk must fail with.
    std::string_view message;
};

// XOR with 0x5a changes any byte value, e.g. 0x00 becomes 0x5a and 0x5a becomes 0x00.
void flip(std::string& bytes, size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x5a); }
// Little-endian write of the low four bytes, mirroring u32_at.
void put_u32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void put_u64(std::string& bytes, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST_F(SavedDisk, EverySpoiledFileIsRefusedBeforeAnyDiskIsTouched) {
    // Swaps chunks 0 and 1 whole, headers included, so each chunk keeps its own index and is
    // intact but out of place.
    auto swap_chunks = [](bool locked) {
        return [locked](std::string& b) {
            std::string first = b.substr(chunk_at(0, locked), chunk_span(locked));
            b.replace(chunk_at(0, locked), chunk_span(locked), b.substr(chunk_at(1, locked), chunk_span(locked)));
            b.replace(chunk_at(1, locked), chunk_span(locked), first);
        };
    };
    // Removes from_end bytes from the end of the file.
    auto cut = [](size_t from_end) { return [from_end](std::string& b) { b.resize(b.size() - from_end); }; };
    // Covers damaged data, tags and headers; order faults; cuts; trailing bytes; passwords; and
    // header fields. In a locked header the save time and disk size are covered by the key check,
    // so changing them reads as a wrong password rather than damage.
    const std::vector<Spoiled> cases = {
        {"a byte of a locked chunk's data", true, [](std::string& b) { flip(b, chunk_at(2, true) + 100); }, kPassword, kFileDamaged},
        {"a byte of an open chunk's data", false, [](std::string& b) { flip(b, chunk_at(2, false) + 100); }, {}, kFileDamaged},
        {"a byte of an open chunk's tar header", false, [](std::string& b) { flip(b, chunk_at(0, false) + 16 + 5); }, {}, kFileDamaged},
        {"a locked chunk's tag", true, [](std::string& b) { flip(b, chunk_at(1, true) + chunk_span(true) - 1); }, kPassword, kFileDamaged},
        {"a chunk header's spare bytes", false, [](std::string& b) { flip(b, chunk_at(1, false) + 12); }, {}, kFileDamaged},
        {"two locked chunks swapped", true, swap_chunks(true), kPassword, kOutOfPlace},
        {"two open chunks swapped", false, swap_chunks(false), {}, kOutOfPlace},
        {"a chunk dropped", false, [](std::string& b) { b.erase(chunk_at(1, false), chunk_span(false)); }, {}, kOutOfPlace},
        {"cut before the end record", false, cut(kEndRecordSize + 100), {}, kCutShort},
        {"cut inside the end record", false, cut(20), {}, kCutShort},
        {"cut before a locked end record", true, cut(trailer(true) + 1), kPassword, kCutShort},
        {"cut between end record and seal", true, cut(8), kPassword, kCutShort},
        {"cut inside the header", false, [](std::string& b) { b.resize(100); }, {}, kCutShort},
        {"the chunk count changed", false, [](std::string& b) { flip(b, b.size() - kEndRecordSize + 8); }, {}, kFileDamaged},
        {"the digest changed", false, [](std::string& b) { flip(b, b.size() - 1); }, {}, kFileDamaged},
        {"the seal changed", true, [](std::string& b) { flip(b, b.size() - 1); }, kPassword, kFileDamaged},
        {"bytes after the end", false, [](std::string& b) { b.append(16, '\0'); }, {}, kReadPastEnd},
        {"bytes after the seal", true, [](std::string& b) { b.append(1, 'x'); }, kPassword, kReadPastEnd},
        {"an open header's save time changed", false, [](std::string& b) { flip(b, 48); }, {}, kFileDamaged},
        {"a locked header's save time changed", true, [](std::string& b) { flip(b, 48); }, kPassword, kWrongPassword},
        {"a locked header's disk size changed", true, [](std::string& b) { flip(b, 16); }, kPassword, kWrongPassword},
        {"the wrong password", true, [](std::string&) {}, "incorrect horse", kWrongPassword},
        {"no password", true, [](std::string&) {}, {}, kLockedWithPassword},
        {"another magic", false, [](std::string& b) { b[7] = '2'; }, {}, kNotSavedDisk},
        {"kind 2", false, [](std::string& b) { b[60] = 2; }, {}, kAnotherVersion},
        {"kind 0", false, [](std::string& b) { b[60] = 0; put_u64(b, 16, 65536 * 10); }, {}, kAnotherSystem},
        {"kind 0 and a disk size of part chunks", false, [](std::string& b) { b[60] = 0; put_u64(b, 16, 65537); }, {}, kUnreadableSizes},
        {"layout 3 without the locked flag", false, [](std::string& b) { put_u32(b, 8, 3); }, {}, kAnotherVersion},
        {"layout 2 with the locked flag", true, [](std::string& b) { put_u32(b, 8, 2); }, kPassword, kAnotherVersion},
        {"chunk size 0", false, [](std::string& b) { put_u32(b, 24, 0); }, {}, kUnreadableSizes},
        {"no iterations", true, [](std::string& b) { put_u32(b, 28, 0); }, kPassword, kUnreadableSizes},
        {"too many iterations", true, [](std::string& b) { put_u32(b, 28, 9600001); }, kPassword, kUnreadableSizes},
    };
    // Indexed by the bool, so files[0] is the open save and files[1] the locked one.
    std::string files[2];
    for (bool locked : {false, true}) {
        // Removed first because save refuses an existing file.
        std::filesystem::remove(file());
        save(locked);
        files[locked] = testing::read_bytes(file());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = files[c.locked];
        c.spoil(bytes);
        testing::write_bytes(file(), bytes);
        auto read = read_saved_disk(file(), c.password);
        // Any successful read is a failure, and the message is left unchecked.
        if (read) {
            ADD_FAILURE() << "read without a word";
            continue;
        }
        EXPECT_EQ(read.error().message, c.message);
    }
}

// The file as it lies on the device, changed through the save's own
// descriptor after the writing and before the reading back.
void rewrite(int fd, const std::function<void(std::string&)>& spoil) {
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    spoil(bytes);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// Whatever changes on the device between the writing and the reading back,
// locked or not, the save fails and the file saved over stays as it was.
TEST_F(SavedDisk, AFileChangedBeforeItIsReadBackIsNotPutInPlace) {
    using Spoil = std::function<void(std::string&, bool locked)>;
    // Flips a byte offset bytes into chunk index, using the span of the mode under test.
    auto at_chunk = [](size_t index, size_t offset) {
        return [=](std::string& b, bool locked) { flip(b, chunk_at(index, locked) + offset); };
    };
    // Offset counts from the start of the end record, e.g. at_end(8) hits its chunk count.
    auto at_end = [](size_t offset) {
        return [=](std::string& b, bool locked) { flip(b, b.size() - trailer(locked) + offset); };
    };
    auto chunk = [](const std::string& b, size_t index, bool locked) {
        return b.substr(chunk_at(index, locked), chunk_span(locked));
    };
    // Each spoil runs in both modes, after the save wrote the file and before it checks it.
    const std::vector<std::pair<std::string, Spoil>> cases = {
        {"a byte of a chunk's body", at_chunk(1, kChunkHeaderSize + 100)},
        {"the last byte of a chunk's body", at_chunk(1, chunk_span(false) - 1)},
        {"a chunk header's index", at_chunk(1, 0)},
        {"a chunk header's spare bytes", at_chunk(2, 12)},
        {"the end record's mark", at_end(3)},
        {"the end record's chunk count", at_end(8)},
        {"the end record's digest", at_end(16 + 5)},
        {"a header byte the key check covers", [](std::string& b, bool) { flip(b, 48); }},
        {"a header byte the key check does not cover", [](std::string& b, bool) { flip(b, 120); }},
        {"two chunks swapped", [&](std::string& b, bool locked) {
             std::string first = chunk(b, 0, locked);
             b.replace(chunk_at(0, locked), chunk_span(locked), chunk(b, 1, locked));
             b.replace(chunk_at(1, locked), chunk_span(locked), first);
         }},
        {"a chunk dropped", [](std::string& b, bool locked) { b.erase(chunk_at(1, locked), chunk_span(locked)); }},
        {"the last chunk dropped", [](std::string& b, bool locked) {
             // Removes the chunk just before the trailer, so the count and digest no longer match
             // the chunks present.
             b.erase(b.size() - trailer(locked) - chunk_span(locked), chunk_span(locked));
         }},
        {"a chunk twice", [&](std::string& b, bool locked) { b.insert(chunk_at(2, locked), chunk(b, 1, locked)); }},
        {"cut inside a chunk", [](std::string& b, bool locked) { b.resize(chunk_at(2, locked) + 1000); }},
        {"cut inside the end record", [](std::string& b, bool locked) { b.resize(b.size() - trailer(locked) + 20); }},
        {"cut at the end record", [](std::string& b, bool locked) { b.resize(b.size() - trailer(locked)); }},
        {"bytes after the end", [](std::string& b, bool) { b.append(16, '\0'); }},
    };
    // Written over the file before each case so a failed save can be seen to leave it alone.
    const std::string old = "the file saved before";
    auto root = testing::open_dir(disk_path());
    for (bool locked : {false, true}) {
        std::vector<std::pair<std::string, Spoil>> all = cases;
        // Only locked files end in a seal, so only they get these two cases.
        if (locked) {
            all.push_back({"the seal", [](std::string& b, bool) { flip(b, b.size() - 1); }});
            all.push_back({"cut before the seal", [](std::string& b, bool) { b.resize(b.size() - kTagSize); }});
        }
        std::optional<std::string_view> password;
        if (locked) password = kPassword;
        for (const auto& [what, spoil] : all) {
            SCOPED_TRACE(fmt::format("{}, {}", what, locked ? "locked" : "not locked"));
            testing::write_bytes(file(), old);
            // Force is true, so only the read-back failure can keep the old file in place. The
            // last argument receives the new file's descriptor, which rewrite uses to spoil it.
            auto saved = detail::write_saved_disk(root.get(), testing::disk_named("Build"), file(), password, true,
                                                  kTestIterations, {}, [&, spoil = spoil](int fd) {
                                                      rewrite(fd, [&](std::string& b) { spoil(b, locked); });
                                                  });
            if (saved) {
                ADD_FAILURE() << "put in place";
                continue;
            }
            // Every spoil is reported under the same prefix, whatever the reader's own message.
            EXPECT_TRUE(saved.error().message.starts_with("it does not read back: ")) << saved.error().message;
            EXPECT_EQ(testing::read_bytes(file()), old);
            // Counts files in the folder: only out.saved may remain, so the working file was
            // removed too.
            size_t names = 0;
            for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) names += !entry.is_directory();
            EXPECT_EQ(names, 1u) << "the new file was left beside the old";
        }
    }
    // Unchanged, the same save goes through.
    for (bool locked : {false, true}) {
        std::optional<std::string_view> password;
        if (locked) password = kPassword;
        // An empty hook lets the save succeed, showing the failures above came from the spoiling.
        auto saved = detail::write_saved_disk(root.get(), testing::disk_named("Build"), file(), password, true,
                                              kTestIterations, {}, [](int) {});
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_TRUE(read_saved_disk(file(), password));
    }
}

TEST_F(SavedDisk, AFileTouchedBetweenThePassesIsNotRestored) {
    // Setting the time, appending a byte and renaming a copy over the file each count as a change.
    const std::vector<std::pair<std::string, std::function<void()>>> touches = {
        {"time set", [&] { ::utimensat(AT_FDCWD, file().c_str(), nullptr, 0); }},
        {"grown", [&] { std::ofstream(file(), std::ios::app) << "x"; }},
        {"replaced", [&] {
             std::string copy = scratch / "copy";
             std::filesystem::copy_file(file(), copy);
             std::filesystem::rename(copy, file());
         }},
    };
    for (const auto& [what, touch] : touches) {
        SCOPED_TRACE(what);
        std::filesystem::remove(file());
        // Each touch needs a fresh file since the previous one was changed.
        save(false);
        // Far enough in the past that setting the time now changes it.
        struct timespec old[2] = {{1000, 0}, {1000, 0}};
        ::utimensat(AT_FDCWD, file().c_str(), old, 0);
        // The read records the file's state, which check_unchanged compares against.
        auto read = read_saved_disk(file(), std::nullopt);
        ASSERT_TRUE(read) << read.error().message;
        // Passes right after reading, before any touch.
        EXPECT_TRUE(read->check_unchanged());
        touch();
        // Asked on its own, before a disk is cleared for the files.
        auto checked = read->check_unchanged();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, kChangedAsRead);
        auto target = testing::open_dir(target_path());
        auto restored = read->restore(target.get());
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().message, kChangedAsRead);
        // Restore checks before writing anything, so the target folder stays empty.
        EXPECT_TRUE(std::filesystem::is_empty(target_path()));
    }
}

TEST_F(SavedDisk, TheSecondPassChecksEveryChunkAgain) {
    // Changed in place with its time put back: only the digest can tell.
    save(false);
    // Puts the time far back; it is restored after the write so the file's time looks unchanged.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, file().c_str(), old, 0);
    auto read = read_saved_disk(file(), std::nullopt);
    ASSERT_TRUE(read) << read.error().message;
    std::string bytes = testing::read_bytes(file());
    // Changes one body byte but not the length, so only re-reading the chunks reveals it.
    flip(bytes, chunk_at(2, false) + 100);
    {
        // Written through the same path without truncating, so the file keeps its size.
        base::Fd out(::open(file().c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(out.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    ::utimensat(AT_FDCWD, file().c_str(), old, 0);
    auto target = testing::open_dir(target_path());
    auto restored = read->restore(target.get());
    ASSERT_FALSE(restored);
    // Restore re-checks every chunk as it reads, so the changed body gives kFileDamaged even
    // though the first read passed.
    EXPECT_EQ(restored.error().message, kFileDamaged);
}

TEST_F(SavedDisk, FilesLargerThanTheSavedDiskAreRefused) {
    // A header that claims a smaller disk than the files took.
    SavedDiskHeader header;
    // A header claiming only 4096 bytes, while the tree holds a 200000-byte file.
    header.disk_size = 4096;
    base::Fd out(::open(file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Writes chunks directly under this header, bypassing write_saved_disk and any size check it
    // makes.
    auto sink = ChunkWriter::make(out.get(), encode_header(header), nullptr, kChunkSize, uint64_t{1} << 30);
    ASSERT_TRUE(sink);
    auto root = testing::open_dir(disk_path());
    ASSERT_TRUE(files::write_disk_archive(root.get(), *sink, uint64_t{1} << 30, 0, "{}", 0));
    ASSERT_TRUE(sink->finish());
    auto read = read_saved_disk(file(), std::nullopt);
    ASSERT_FALSE(read);
    // The reader compares what the files need against the header's disk size and refuses.
    EXPECT_EQ(read.error().message, kTooBigForDisk);
}

// read_saved_record keeps each field that has the right type and value. A non-string name becomes
// nullopt, an unknown access becomes me, and input that is not a JSON object yields a default
// SavedRecord.
TEST(SavedRecord, IsReadLeniently) {
    const std::vector<std::pair<std::string, SavedRecord>> cases = {
        {R"({"name":"Build","access":"all"})", {"Build", protocol::Access::all}},
        {R"({"access":"me","name":"Ünï"})", {"Ünï", protocol::Access::me}},
        {R"({"name":7,"access":"everyone"})", {std::nullopt, protocol::Access::me}},
        {"not json", {}},
        {"[1,2]", {}},
        {"", {}},
    };
    for (const auto& [json, record] : cases) EXPECT_EQ(read_saved_record(json), record) << json;
    // Writing puts name before access, the order first_record showed earlier.
    EXPECT_EQ(saved_record_json("Build", protocol::Access::all), R"({"name":"Build","access":"all"})");
}

}  // namespace
}  // namespace savedfile
