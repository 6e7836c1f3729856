// Where what a password opens lives: the cipher's and PBKDF2's own state in
// the locked arena, the plain bytes of a locked file in locked pages that no
// forked child gets.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <openssl/crypto.h>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

#include "files/tar_reader.h"
#include "savedfile/chunk_stream.h"
#include "savedfile/cipher.h"
#include "savedfile/secret_heap.h"

namespace savedfile {
namespace {

// The flags /proc/self/smaps gives the mapping that holds `p`: "lo" when it
// is locked, "dc" when forked children do not get it.
std::string flags_of_mapping(const void* p) {
    auto at = reinterpret_cast<uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool here = false;
    while (std::getline(smaps, line)) {
        uintptr_t begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find('-') < 17) here = at >= begin && at < end;
        else if (here && line.starts_with("VmFlags:")) return line;
    }
    return {};
}

bool locked_and_not_forked(const void* p) {
    std::string flags = flags_of_mapping(p);
    return flags.find(" lo") != std::string::npos && flags.find(" dc") != std::string::npos;
}

// "dd": a core dump of the process leaves the mapping out.
bool left_out_of_core_dumps(const void* p) { return flags_of_mapping(p).find(" dd") != std::string::npos; }

std::unique_ptr<Cipher> a_cipher() {
    std::array<unsigned char, 16> salt{};
    auto key = derive_key("password", salt, 1);
    EXPECT_TRUE(key);
    auto cipher = Cipher::make(std::move(*key), NoncePrefix{1, 2, 3, 4});
    EXPECT_TRUE(cipher);
    return std::make_unique<Cipher>(std::move(*cipher));
}

void seal_once(Cipher& cipher) {
    unsigned char text[64] = {};
    ASSERT_TRUE(cipher.seal(0, {}, text, text, sizeof text));
}

TEST(SecretHeap, TakesOpenSslsMemoryOnlyInsideAScope) {
    ASSERT_TRUE(secret_heap_installed());
    void* plain = OPENSSL_malloc(100);
    EXPECT_FALSE(in_secret_heap(plain));
    OPENSSL_free(plain);

    unsigned char* secret = nullptr;
    {
        SecretScope scope;
        secret = static_cast<unsigned char*>(OPENSSL_malloc(100));
    }
    ASSERT_NE(secret, nullptr);
    EXPECT_TRUE(in_secret_heap(secret));
    if (::geteuid() == 0) {
        EXPECT_TRUE(locked_and_not_forked(secret)) << flags_of_mapping(secret);
    }
    std::memset(secret, 0xAB, 100);
    // Growing outside the scope keeps it secret.
    secret = static_cast<unsigned char*>(OPENSSL_realloc(secret, 5000));
    EXPECT_TRUE(in_secret_heap(secret));
    EXPECT_EQ(secret[99], 0xAB);
    OPENSSL_free(secret);
    // Given back, it is zero (the arena stays mapped).
    EXPECT_EQ(secret[0], 0);
    EXPECT_EQ(secret[99], 0);
}

TEST(SecretHeap, HoldsTheCiphersKeySchedule) {
    // The first use also keeps what OpenSSL remembers of the algorithm.
    seal_once(*a_cipher());
    size_t before = secret_heap_in_use();
    auto cipher = a_cipher();
    seal_once(*cipher);
    EXPECT_GT(secret_heap_in_use(), before);
    cipher.reset();
    EXPECT_EQ(secret_heap_in_use(), before);
}

TEST(SecretHeap, TheArchiveReaderReadsALockedFileIntoLockedMemory) {
    base::Fd fd(::memfd_create("chunks", MFD_CLOEXEC));
    auto cipher = a_cipher();
    auto header = encode_header(SavedDiskHeader{});
    auto writer = ChunkWriter::make(fd.get(), header, cipher.get(), kChunkSize, 1 << 20);
    ASSERT_TRUE(writer);
    std::string archive(3 * 512, 'x');
    ASSERT_TRUE(writer->write(archive));
    ASSERT_TRUE(writer->finish());
    ::lseek(fd.get(), kHeaderSize, SEEK_SET);
    SavedDiskHeader h;
    auto reader = ChunkReader::make(fd.get(), header, h, cipher.get());
    ASSERT_TRUE(reader);
    files::TarReader tar(*reader);
    (void)tar.next();  // whatever the blocks read as, they were read into the buffer
    char* lent = reader->lend_buffer(1);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(std::string_view(lent, 512), std::string(512, 'x'));
    if (::geteuid() == 0) {
        EXPECT_TRUE(locked_and_not_forked(lent)) << flags_of_mapping(lent);
    }
}

TEST(SecretHeap, EverySecretPageIsLeftOutOfCoreDumps) {
    std::array<unsigned char, 16> salt{};
    auto key = derive_key("password", salt, 1);
    ASSERT_TRUE(key);
    EXPECT_TRUE(left_out_of_core_dumps(key->data())) << "the key: " << flags_of_mapping(key->data());
    void* state = nullptr;
    {
        SecretScope scope;
        state = OPENSSL_malloc(64);
    }
    ASSERT_TRUE(in_secret_heap(state));
    EXPECT_TRUE(left_out_of_core_dumps(state)) << "the cipher's state: " << flags_of_mapping(state);
    OPENSSL_free(state);

    base::Fd fd(::memfd_create("chunks", MFD_CLOEXEC));
    auto cipher = a_cipher();
    auto writer = ChunkWriter::make(fd.get(), encode_header(SavedDiskHeader{}), cipher.get(), kChunkSize, 1 << 20);
    ASSERT_TRUE(writer);
    char* plain = writer->lend_buffer(4096);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(left_out_of_core_dumps(plain)) << "the plain bytes: " << flags_of_mapping(plain);
}

}  // namespace
}  // namespace savedfile
