/*
 * Tests the saved-disk header codec. disk_key_bytes turns a hex key into 16 bytes. encode_header
 * and decode_header round-trip a SavedDiskHeader. decode_header judges a header in a fixed order
 * of checks. Each header test starts from locked_header, changes some fields, encodes and decodes
 * it. It then compares either the whole header or the error's message and Fault kind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "savedfile/header.h"

namespace savedfile {
namespace {

// 16 bytes from a literal, NUL bytes included.
Bytes16 bytes16(const char (&text)[17]) {
    Bytes16 out{};
    // Copies exactly 16 chars. The 17th array element is the literal's terminating NUL, so it is
    // dropped, while embedded \x00 bytes are kept instead of ending the copy.
    std::copy(text, text + 16, out.begin());
    return out;
}

// Upper-case and lower-case digits decode to the same 16 bytes. Every other input expects a
// value-initialised Bytes16 rather than an error. That covers empty, 30, 34 or 31 digits, a space
// and a non-hex letter.
TEST(DiskKey, OnlyThirtyTwoHexDigitsDecode) {
    const std::vector<std::pair<std::string, Bytes16>> cases = {
        {"00112233445566778899aabbccddeeff",
         bytes16("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff")},
        {"00112233445566778899AABBCCDDEEFF",
         bytes16("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff")},
        {"", Bytes16{}},
        {"00112233445566778899aabbccddee", Bytes16{}},      // 15 bytes
        {"00112233445566778899aabbccddeeff00", Bytes16{}},  // 17 bytes
        {"00112233445566778899aabbccddeef", Bytes16{}},     // odd
        {"0011223344556677889 aabbccddeeff", Bytes16{}},
        {"g0112233445566778899aabbccddeeff", Bytes16{}},
    };
    // Streaming the key names which input failed.
    for (const auto& [key, bytes] : cases) EXPECT_EQ(disk_key_bytes(key), bytes) << key;
}

// Every field gets a distinct non-default value, so a round trip that drops or swaps a field fails
// the comparison. 1 << 30 is 16384 chunks of 65536 bytes, which the "part chunks" case relies on
// when it adds one byte.
SavedDiskHeader locked_header() {
    SavedDiskHeader h;
    h.layout = kLayoutLocked;
    h.flags = kFlagLocked;
    h.iterations = kIterations;
    h.disk_size = 1 << 30;
    h.saved_at = 1765000000;
    h.nonce_prefix = {1, 2, 3, 4};
    h.salt = bytes16("0123456789abcdef");
    h.key_check = bytes16("fedcba9876543210");
    h.key_check_tag = bytes16("tag tag tag tag!");
    h.disk_key = bytes16("disk key, bytes.");
    return h;
}

TEST(SavedDiskHeader, EncodesAndDecodesEveryField) {
    auto h = locked_header();
    auto bytes = encode_header(h);
    // The encoded header begins with the eight-byte magic that decode checks first.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), 8), "QVMVIMG1");
    EXPECT_EQ(bytes[56], 1);
    EXPECT_EQ(bytes[60], 1);
    auto back = decode_header(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, h);
    // The reserved bytes are not read.
    bytes[61] = bytes[115] = 9;
    // Writing 9 at offsets 61 and 115 still decodes, so neither byte takes part in any check.
    ASSERT_TRUE(decode_header(bytes));
}

// The table fixes which check wins when several apply. Kind 2 reports another version even with a
// zero chunk size, so the version check comes before sizes. Kind 0 with a part-chunk disk size
// reports unreadable sizes, so for kind 0 sizes come before the other-system check. Iteration
// limits apply only when locked: layout 2 with flags 0 or 1 accepts 0 or 99999999 iterations.
// Accepted bounds are 1 to 9600000 iterations and 1 to 16777216 for the chunk size.
TEST(SavedDiskHeader, IsJudgedInOrder) {
    struct Case {
        std::string what;
        std::function<void(SavedDiskHeader&)> change;
        std::string_view message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"as written", [](SavedDiskHeader&) {}, ""},
        {"the most iterations", [](SavedDiskHeader& h) { h.iterations = 9600000; }, ""},
        {"one iteration", [](SavedDiskHeader& h) { h.iterations = 1; }, ""},
        {"the largest chunk", [](SavedDiskHeader& h) { h.chunk_size = 16777216; }, ""},
        {"a chunk of one byte", [](SavedDiskHeader& h) { h.chunk_size = 1; }, ""},
        {"too many iterations", [](SavedDiskHeader& h) { h.iterations = 9600001; }, kUnreadableSizes},
        {"no iterations", [](SavedDiskHeader& h) { h.iterations = 0; }, kUnreadableSizes},
        {"a chunk too large", [](SavedDiskHeader& h) { h.chunk_size = 16777217; }, kUnreadableSizes},
        {"no chunk size", [](SavedDiskHeader& h) { h.chunk_size = 0; }, kUnreadableSizes},
        {"kind 2", [](SavedDiskHeader& h) { h.kind = 2; }, kAnotherVersion},
        {"kind 2 with unreadable sizes", [](SavedDiskHeader& h) { h.kind = 2; h.chunk_size = 0; }, kAnotherVersion},
        {"layout 4", [](SavedDiskHeader& h) { h.layout = 4; }, kAnotherVersion},
        {"layout 2 when locked", [](SavedDiskHeader& h) { h.layout = 2; }, kAnotherVersion},
        {"kind 0", [](SavedDiskHeader& h) { h.kind = 0; }, kAnotherSystem},
        {"kind 0, part chunks", [](SavedDiskHeader& h) { h.kind = 0; h.disk_size += 1; }, kUnreadableSizes},
        {"not locked, no iterations", [](SavedDiskHeader& h) { h.flags = 0; h.layout = 2; h.iterations = 0; }, ""},
        {"not locked, any iterations", [](SavedDiskHeader& h) { h.flags = 1; h.layout = 2; h.iterations = 99999999; }, ""},
    };
    // Each verdict has its kind, by which `load` words what it tells the user.
    const std::map<std::string_view, Fault> kinds = {
        {kUnreadableSizes, Fault::unreadable_sizes},
        {kAnotherVersion, Fault::another_version},
        {kAnotherSystem, Fault::another_system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = locked_header();
        c.change(h);
        // Going through encode_header means only decode_header ever sees the changed field.
        auto read = decode_header(encode_header(h));
        if (c.message.empty()) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, h);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, c.message);
            // Checks the Fault kind as well as the wording, looked up from the expected message.
            EXPECT_TRUE(read.error().is(kinds.at(c.message)));
        }
    }
    // A wrong magic is tested apart from the table because SavedDiskHeader has no magic field to
    // change.
    auto bytes = encode_header(locked_header());
    bytes[0] = 'q';
    auto read = decode_header(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, kNotSavedDisk);
    EXPECT_TRUE(read.error().is(Fault::not_saved_disk));
}

}  // namespace
}  // namespace savedfile
