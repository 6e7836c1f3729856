/*
 * Tests the saved-file chunk stream, its cipher, key derivation and secret buffers. round_trip
 * writes the encoded header and an archive through ChunkWriter into an in-memory file. It then
 * seeks past the header and reads the archive back through ChunkReader in pieces of at most 5000
 * bytes, until a read returns 0, before calling finish. The writer tests check the padded file
 * layout and the size limit that write enforces. The cipher tests check sealing and opening per
 * counter and extra authenticated data, the key size rule, and derive_key against OpenSSL's
 * PKCS5_PBKDF2_HMAC.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "savedfile/chunk_stream.h"
#include "savedfile/cipher.h"
#include "tests/unit/savedfile/saved_support.h"

namespace savedfile {
namespace {

// memfd_create gives an anonymous file in memory, so the tests write no real files. MFD_CLOEXEC
// keeps it from passing to child processes.
base::Fd memory_file() { return base::Fd(::memfd_create("chunks", MFD_CLOEXEC)); }

// One iteration keeps setup fast. The salt and the nonce prefix are fixed, so only the password
// changes the key, and the Cipher test relies on that to get a second, different cipher.
base::Result<Cipher> test_cipher(std::string_view password) {
    std::array<unsigned char, 16> salt{};
    auto key = TRY(derive_key(password, salt, 1));
    return Cipher::make(std::move(key), NoncePrefix{9, 8, 7, 6});
}

// Writes `archive` through the chunk writer and reads it back whole.
std::string round_trip(const std::string& archive, Cipher* cipher, size_t* file_size) {
    auto fd = memory_file();
    auto header = encode_header(SavedDiskHeader{});
    auto writer = ChunkWriter::make(fd.get(), header, cipher, kChunkSize, 1 << 20);
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->write(archive));
    EXPECT_TRUE(writer->finish());
    *file_size = static_cast<size_t>(::lseek(fd.get(), 0, SEEK_END));
    ::lseek(fd.get(), kHeaderSize, SEEK_SET);
    SavedDiskHeader h;
    auto reader = ChunkReader::make(fd.get(), header, h, cipher);
    EXPECT_TRUE(reader);
    // Three chunks of room is enough for the archives written here, which come back padded to
    // whole chunks. Reads of at most 5000 bytes mean a single call need not line up with a chunk.
    std::string out(3 * kChunkSize, '\0');
    size_t got = 0;
    for (;;) {
        auto n = reader->read(out.data() + got, std::min<size_t>(5000, out.size() - got));
        EXPECT_TRUE(n) << n.error().message;
        // The loop stops on an error or on a read of 0, which marks the end. An error is also
        // reported by the EXPECT above.
        if (!n || *n == 0) break;
        got += *n;
    }
    // Trimming to got leaves exactly what the reader returned, with its chunk padding included.
    out.resize(got);
    EXPECT_TRUE(reader->finish());
    return out;
}

// One cipher seals and opens in turn, and a copy of it (another thread's)
// gives the same bytes and tags: each message stands on its own nonce.
TEST(ChunkStream, CipherCopiesAndTurnsAgreeMessageByMessage) {
    auto cipher = test_cipher("pw");
    ASSERT_TRUE(cipher);
    auto copy = cipher->copy();
    ASSERT_TRUE(copy);
    std::string plain = testing::varied_bytes(1000, 5);
    auto in = reinterpret_cast<const unsigned char*>(plain.data());
    std::array<unsigned char, 16> aad{1, 2, 3};
    // Counter 0 comes back after 1, so a result must depend only on the counter given and not on
    // earlier calls. kSealCounter adds one more counter.
    for (uint64_t counter : {uint64_t{0}, uint64_t{1}, uint64_t{0}, kSealCounter}) {
        SCOPED_TRACE(counter);
        std::string sealed(plain.size(), '\0'), again(plain.size(), '\0'), opened(plain.size(), '\0');
        auto s = reinterpret_cast<unsigned char*>(sealed.data());
        auto tag = cipher->seal(counter, aad, in, s, plain.size());
        auto tag_again = copy->seal(counter, aad, in, reinterpret_cast<unsigned char*>(again.data()), plain.size());
        // The original and the copy must give the same tag and the same ciphertext, which shows
        // the copy holds the same key and nonce prefix.
        ASSERT_TRUE(tag && tag_again);
        EXPECT_EQ(*tag, *tag_again);
        EXPECT_EQ(sealed, again);
        EXPECT_TRUE(copy->open(counter, aad, s, reinterpret_cast<unsigned char*>(opened.data()), plain.size(), *tag));
        EXPECT_EQ(opened, plain);
        EXPECT_TRUE(cipher->open(counter, aad, s, reinterpret_cast<unsigned char*>(opened.data()), plain.size(), *tag));
        // Flipping one bit of the tag, or opening under the next counter, must both fail to open.
        Tag wrong = *tag;
        wrong[0] ^= 1;
        EXPECT_FALSE(cipher->open(counter, aad, s, reinterpret_cast<unsigned char*>(opened.data()), plain.size(), wrong));
        EXPECT_FALSE(cipher->open(counter + 1, aad, s, reinterpret_cast<unsigned char*>(opened.data()), plain.size(), *tag));
    }
}

// kChunkSize + 1 bytes fill one chunk and spill one byte into a second chunk. That second chunk is
// still written at full size and padded with zeros. Each chunk has its header and, when locked, a
// tag, and the end record adds its own tag too. Reading back gives 2 * kChunkSize bytes: the
// archive followed by kChunkSize - 1 zeros.
TEST(ChunkStream, AOneByteRemainderStillFillsAWholeChunk) {
    auto cipher = test_cipher("pw");
    ASSERT_TRUE(cipher);
    for (Cipher* c : {static_cast<Cipher*>(nullptr), &*cipher}) {
        SCOPED_TRACE(c ? "locked" : "not locked");
        std::string archive = testing::varied_bytes(kChunkSize + 1, 3);
        size_t size = 0;
        std::string back = round_trip(archive, c, &size);
        size_t tags = c ? kTagSize : 0;
        EXPECT_EQ(size, kHeaderSize + 2 * (kChunkHeaderSize + kChunkSize + tags) + kEndRecordSize + tags);
        ASSERT_EQ(back.size(), 2 * kChunkSize);
        EXPECT_EQ(back.substr(0, archive.size()), archive);
        EXPECT_EQ(back.substr(archive.size()), std::string(kChunkSize - 1, '\0'));
    }
}

// 64 writes of 1 MiB, so 64 MiB in all, are taken, and one more byte is refused with the message
// checked below.
TEST(ChunkStream, TheWriterKeepsToTwiceTheDiskAndSomeMore) {
    auto fd = memory_file();
    auto writer = ChunkWriter::make(fd.get(), encode_header(SavedDiskHeader{}), nullptr, kChunkSize, 0);
    ASSERT_TRUE(writer);
    std::string piece(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(writer->write(piece));
    auto over = writer->write("y");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "the files would take more than twice the disk's size");
}

// A file that shrinks as it is copied is filled up with zeros by the archive
// writer: the bytes it announced are counted once, not once for the copy
// asked for and again for the zeros.
TEST(ChunkStream, AShortCopyCountsOnlyOnceAgainstTheLimit) {
    auto fd = memory_file();
    auto writer = ChunkWriter::make(fd.get(), encode_header(SavedDiskHeader{}), nullptr, kChunkSize, 0);
    ASSERT_TRUE(writer);
    auto empty = memory_file();
    // Copying from an empty file that announces 40 MiB copies 0 bytes, and the write does not
    // fail.
    auto copied = writer->copy_from(empty.get(), 0, 40 << 20);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(*copied, 0u);
    std::string zeros(1 << 20, '\0');
    // The 40 MiB of zeros here stand in for the short copy. With the 24 MiB after it, the total
    // reaches the 64 MiB that the previous test accepts. One more byte must fail, which shows that
    // the announced 40 MiB was not counted a second time.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(writer->write(zeros)) << i;
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(writer->write(zeros)) << i;
    EXPECT_FALSE(writer->write("y"));
}

// Opening must fail under another counter, with the exact message kNotAsSealed. It must also fail
// under a key from another password, and with only the first 5 bytes of the extra data.
TEST(Cipher, OpensWhatItSealedAndNothingElse) {
    auto cipher = test_cipher("pw");
    auto other = test_cipher("other");
    ASSERT_TRUE(cipher && other);
    std::string plain = "sixteen bytes...";
    std::string aad = "header";
    auto aad_bytes = std::span(reinterpret_cast<const unsigned char*>(aad.data()), aad.size());
    auto in = reinterpret_cast<const unsigned char*>(plain.data());
    std::string sealed(plain.size(), '\0');
    auto out = reinterpret_cast<unsigned char*>(sealed.data());
    auto tag = cipher->seal(5, aad_bytes, in, out, plain.size());
    ASSERT_TRUE(tag);
    // The sealed bytes keep the plaintext's length, with the tag returned apart, yet they must
    // differ from the plaintext.
    EXPECT_NE(sealed, plain);
    std::string opened(plain.size(), '\0');
    auto back = reinterpret_cast<unsigned char*>(opened.data());
    ASSERT_TRUE(cipher->open(5, aad_bytes, out, back, plain.size(), *tag));
    EXPECT_EQ(opened, plain);
    auto wrong_counter = cipher->open(6, aad_bytes, out, back, plain.size(), *tag);
    ASSERT_FALSE(wrong_counter);
    EXPECT_EQ(wrong_counter.error().message, kNotAsSealed);
    EXPECT_FALSE(other->open(5, aad_bytes, out, back, plain.size(), *tag));
    EXPECT_FALSE(cipher->open(5, aad_bytes.first(5), out, back, plain.size(), *tag));
}

// A 16-byte key is refused with kKeyOfAnotherSize, not stretched or padded.
TEST(Cipher, TakesOnlyAThirtyTwoByteKey) {
    auto key = SecretBuffer::allocate(16);
    ASSERT_TRUE(key);
    auto cipher = Cipher::make(std::move(*key), NoncePrefix{});
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error().message, kKeyOfAnotherSize);
}

TEST(Cipher, DerivesThePublishedPbkdf2Key) {
    // RFC 7914's PBKDF2-HMAC-SHA256 example: "passwd", "salt", 1 iteration.
    std::string salt = "salt";
    auto key = derive_key("passwd", std::span(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()), 1);
    ASSERT_TRUE(key);
    // The 32 bytes are the published result for that example and are compared as given.
    const unsigned char expected[] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                                      0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                                      0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
    ASSERT_EQ(key->size(), 32u);
    EXPECT_EQ(std::memcmp(key->data(), expected, 32), 0);
}

// Each result is compared with OpenSSL's PKCS5_PBKDF2_HMAC using SHA-256, on the same password,
// salt and iteration count.
TEST(Cipher, DerivesTheKeysOfTheLibrarysOwnPbkdf2) {
    // Passwords around HMAC's block of 64 bytes (longer ones are hashed
    // first), empty ones, the longest a user may type; salts of any length;
    // iterations from one to the real count.
    struct Case {
        std::string password;
        std::string salt;
        uint32_t iterations;
    };
    const std::vector<Case> cases = {
        {"passwd", "salt", 1},
        {"Password", "NaCl", 80000},
        {"", "0123456789abcdef", 2},
        {"correct horse", "", 3},
        {std::string(63, 'a'), "0123456789abcdef", 1000},
        {std::string(64, 'b'), "0123456789abcdef", 1000},
        {std::string(65, 'c'), "0123456789abcdef", 1000},
        {std::string(1024, 'd'), std::string(55, 's'), 17},
        {"\xc3\xa9t\xc3\xa9", std::string(56, 's'), 4096},
        {"bench password", std::string(120, 's'), kIterations},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes, {} of salt, {} iterations", c.password.size(), c.salt.size(), c.iterations));
        auto salt = std::span(reinterpret_cast<const unsigned char*>(c.salt.data()), c.salt.size());
        auto key = derive_key(c.password, salt, c.iterations);
        ASSERT_TRUE(key);
        ASSERT_EQ(key->size(), kKeySize);
        std::array<unsigned char, kKeySize> expected{};
        // PKCS5_PBKDF2_HMAC returns 1 on success. Any other value would make the expected key
        // meaningless, so the case stops there.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(c.iterations), EVP_sha256(),
                                    static_cast<int>(expected.size()), expected.data()),
                  1);
        EXPECT_EQ(std::memcmp(key->data(), expected.data(), expected.size()), 0);
    }
    // Zero iterations are refused rather than returning the password's hash or an empty key.
    EXPECT_FALSE(derive_key("pw", {}, 0));
}

TEST(SecretBuffer, IsZeroedWholePages) {
    // Asking for 100 bytes reports a size of 100, and every one of them reads as zero.
    auto buffer = SecretBuffer::allocate(100);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->size(), 100u);
    EXPECT_EQ(std::string(buffer->chars(), 100), std::string(100, '\0'));
    SecretBuffer moved = std::move(*buffer);
    // A moved-from buffer holds no memory, so it has nothing left to free or read.
    EXPECT_EQ(buffer->data(), nullptr);
    EXPECT_NE(moved.data(), nullptr);
}

}  // namespace
}  // namespace savedfile
