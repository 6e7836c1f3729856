#include "savedfile/pbkdf2.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <openssl/sha.h>

#include "savedfile/crypto_library.h"

namespace savedfile {

namespace {

constexpr size_t kBlock = 64;
constexpr size_t kDigest = 32;
constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void put_be32(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

void put_be64(unsigned char* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

// The digest of a state whose message ended on a block's end.
void digest_of(const SHA256_CTX& state, unsigned char* out) {
    for (size_t i = 0; i < 8; ++i) put_be32(out + 4 * i, state.h[i]);
}

// A SHA-256 fed in pieces, from a state that may already have taken whole
// blocks (an HMAC pad).
struct Hashing {
    SHA256_CTX state;
    unsigned char block[kBlock];
    size_t filled;
    uint64_t length;  // bytes taken, the pad's included
};

void start(Hashing& h, const SHA256_CTX& from, uint64_t length) {
    h.state = from;
    h.filled = 0;
    h.length = length;
}

void feed(Sha256Transform compress, Hashing& h, const unsigned char* data, size_t size) {
    h.length += size;
    while (size > 0) {
        size_t n = std::min(size, kBlock - h.filled);
        std::memcpy(h.block + h.filled, data, n);
        h.filled += n;
        data += n;
        size -= n;
        if (h.filled == kBlock) {
            compress(&h.state, h.block);
            h.filled = 0;
        }
    }
}

void finish(Sha256Transform compress, Hashing& h, unsigned char* out) {
    uint64_t bits = h.length * 8;
    h.block[h.filled++] = 0x80;
    if (h.filled > kBlock - 8) {
        std::memset(h.block + h.filled, 0, kBlock - h.filled);
        compress(&h.state, h.block);
        h.filled = 0;
    }
    std::memset(h.block + h.filled, 0, kBlock - 8 - h.filled);
    put_be64(h.block + kBlock - 8, bits);
    compress(&h.state, h.block);
    digest_of(h.state, out);
}

// Everything a derivation computes from the password: kept together in
// locked memory and wiped as one.
struct Work {
    unsigned char key[kBlock];  // the HMAC key: the password, or its digest when longer than a block
    unsigned char pad[kBlock];
    SHA256_CTX initial;
    SHA256_CTX inner;  // after the key ^ 0x36 block
    SHA256_CTX outer;  // after the key ^ 0x5c block
    SHA256_CTX step;
    Hashing hashing;
    // One iteration's message: the last digest, then SHA-256's padding for
    // a message of a pad and a digest, which never changes.
    unsigned char block[kBlock];
    unsigned char inner_digest[kDigest];
    unsigned char u[kDigest];
};

SHA256_CTX initial_state() {
    SHA256_CTX state{};
    std::copy(kInitial.begin(), kInitial.end(), state.h);
    return state;
}

SHA256_CTX after_pad(Sha256Transform compress, Work& w, unsigned char with) {
    for (size_t i = 0; i < kBlock; ++i) w.pad[i] = w.key[i] ^ with;
    SHA256_CTX state = w.initial;
    compress(&state, w.pad);
    return state;
}

}  // namespace

base::Result<SecretBuffer> pbkdf2_sha256(std::string_view password, std::span<const unsigned char> salt,
                                         uint32_t iterations) {
    if (iterations == 0) return base::fail("no iterations to derive a key with");
    const CryptoLibrary* c = TRY(crypto_library());
    Sha256Transform compress = c->SHA256_Transform;
    auto out = TRY(SecretBuffer::allocate(kDigest));
    auto work = TRY(SecretBuffer::allocate(sizeof(Work)));
    Work& w = *new (work.data()) Work{};  // plain bytes and integers: nothing to destroy but the wipe
    w.initial = initial_state();

    const auto* typed = reinterpret_cast<const unsigned char*>(password.data());
    if (password.size() > kBlock) {
        start(w.hashing, w.initial, 0);
        feed(compress, w.hashing, typed, password.size());
        finish(compress, w.hashing, w.key);
    } else {
        std::memcpy(w.key, typed, password.size());
    }
    w.inner = after_pad(compress, w, 0x36);
    w.outer = after_pad(compress, w, 0x5c);

    // U1 = HMAC(password, salt || the block's number 1).
    const unsigned char first[4] = {0, 0, 0, 1};
    start(w.hashing, w.inner, kBlock);
    feed(compress, w.hashing, salt.data(), salt.size());
    feed(compress, w.hashing, first, sizeof first);
    finish(compress, w.hashing, w.inner_digest);
    start(w.hashing, w.outer, kBlock);
    feed(compress, w.hashing, w.inner_digest, kDigest);
    finish(compress, w.hashing, w.u);
    std::memcpy(out.data(), w.u, kDigest);

    // Each next U = HMAC(password, U): one block after each pad.
    w.block[kDigest] = 0x80;
    put_be64(w.block + kBlock - 8, (kBlock + kDigest) * 8);
    for (uint32_t i = 1; i < iterations; ++i) {
        std::memcpy(w.block, w.u, kDigest);
        w.step = w.inner;
        compress(&w.step, w.block);
        digest_of(w.step, w.block);
        w.step = w.outer;
        compress(&w.step, w.block);
        digest_of(w.step, w.u);
        for (size_t b = 0; b < kDigest; ++b) out.data()[b] ^= w.u[b];
    }
    return out;
}

}  // namespace savedfile
