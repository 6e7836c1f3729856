/*
 * Seals and opens numbered messages with AES-256-GCM through the crypto library table, and derives
 * keys with PBKDF2-SHA256. A Cipher owns a heap State holding the key, a nonce prefix and one
 * cipher context. Each seal or open builds a 12-byte nonce from the prefix and the message
 * counter, sets the key schedule only when the direction changes, feeds the associated data, runs
 * the body through in bounded steps, then produces or checks the 16-byte tag. The context carries
 * one message at a time, so calls on one Cipher must not overlap; copy() gives a separate Cipher
 * for another user.
 */
#include "savedfile/cipher.h"

#include <climits>
#include <cstring>
#include "savedfile/crypto_library.h"
#include "savedfile/pbkdf2.h"
#include "savedfile/secret_heap.h"

namespace savedfile {

namespace {

// GCM's own bound on one message: 2^39 − 256 bits.
constexpr uint64_t kLongestPiece = (uint64_t{1} << 36) - 32;

base::Error openssl_failed() { return base::Error{"the cipher failed", 0}; }

// OpenSSL loads its tables of algorithms on their first use and keeps them:
// no secret, so they are loaded before a SecretScope and stay out of its arena.
base::Result<const CryptoLibrary*> load_algorithms() {
    const CryptoLibrary* c = TRY(crypto_library());
    // A function-local static runs its initializer once, even with concurrent callers; fetching
    // and freeing each algorithm is enough to make the library load its tables.
    static const bool loaded = [c] {
        c->EVP_CIPHER_free(c->EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
        c->EVP_MD_free(c->EVP_MD_fetch(nullptr, "SHA256", nullptr));
        return true;
    }();
    (void)loaded;
    return c;
}

}  // namespace

base::Result<SecretBuffer> derive_key(std::string_view password, std::span<const unsigned char> salt,
                                      uint32_t iterations) {
    return pbkdf2_sha256(password, salt, iterations);
}

struct Cipher::State {
    SecretBuffer key;
    NoncePrefix prefix{};
    EVP_CIPHER_CTX* context = nullptr;
    // The direction the key schedule was set up for, -1 before the first
    // use: the schedule is made once, and each message only sets its nonce.
    int keyed = -1;
    // Zeroed as the secret heap takes it back; a context was made only by a
    // loaded library.
    ~State() {
        if (context) loaded_crypto_library().EVP_CIPHER_CTX_free(context);
    }

    // The prefix fills the leading bytes and the counter the last eight, little-endian: counter 1
    // gives 01 followed by seven zero bytes at positions 4 to 11.
    std::array<unsigned char, 12> nonce(uint64_t counter) const {
        std::array<unsigned char, 12> n{};
        std::memcpy(n.data(), prefix.data(), prefix.size());
        for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<unsigned char>(counter >> (8 * i));
        return n;
    }

    // Sets the key and nonce for one message and feeds the associated data.
    base::Result<void> start(uint64_t counter, std::span<const unsigned char> aad, int encrypt) {
        SecretScope secret;  // the key schedule is made here the first time
        auto n = nonce(counter);
        const CryptoLibrary& c = loaded_crypto_library();
        bool same_key = keyed == encrypt;
        // keyed is cleared before the init call, so a failed init forces a full re-key on the next
        // message.
        keyed = -1;
        int set = same_key ? c.EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, n.data(), encrypt)
                           : c.EVP_CipherInit_ex(context, c.EVP_aes_256_gcm(), nullptr, key.data(), n.data(), encrypt);
        if (set != 1) return std::unexpected(openssl_failed());
        keyed = encrypt;
        int length = 0;
        // Associated data is passed with a null output, so it is authenticated but not encrypted.
        if (!aad.empty() && c.EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1)
            return std::unexpected(openssl_failed());
        return {};
    }

    base::Result<void> update(const unsigned char* in, unsigned char* out, size_t size) {
        while (size > 0) {
            // EVP lengths are int, so data goes through in steps of at most 2^30 bytes.
            int step = static_cast<int>(std::min<size_t>(size, 1 << 30));
            int length = 0;
            if (loaded_crypto_library().EVP_CipherUpdate(context, out, &length, in, step) != 1)
                return std::unexpected(openssl_failed());
            in += step;
            out += step;
            size -= static_cast<size_t>(step);
        }
        return {};
    }
};

Cipher::Cipher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Cipher::Cipher(Cipher&&) noexcept = default;
Cipher& Cipher::operator=(Cipher&&) noexcept = default;
Cipher::~Cipher() = default;

base::Result<Cipher> Cipher::make(SecretBuffer key, const NoncePrefix& prefix) {
    // A key of another size is refused before the context is made.
    if (key.size() != kKeySize) return base::fail(std::string(kKeyOfAnotherSize));
    auto state = std::make_unique<State>();
    state->key = std::move(key);
    state->prefix = prefix;
    const CryptoLibrary* c = TRY(load_algorithms());
    SecretScope secret;
    state->context = c->EVP_CIPHER_CTX_new();
    if (!state->context) return std::unexpected(openssl_failed());
    return Cipher(std::move(state));
}

base::Result<Cipher> Cipher::copy() const {
    // The copy has its own key buffer and its own context, so it shares no state with this Cipher.
    auto key = TRY(SecretBuffer::allocate(kKeySize));
    std::memcpy(key.data(), state_->key.data(), kKeySize);
    return make(std::move(key), state_->prefix);
}

base::Result<Tag> Cipher::seal(uint64_t counter, std::span<const unsigned char> aad, const unsigned char* in,
                               unsigned char* out, size_t size) {
    if (size > kLongestPiece) return base::fail(std::string(kTooLongToEncrypt));
    TRY(state_->start(counter, aad, 1));
    TRY(state_->update(in, out, size));
    int length = 0;
    // GCM produces no output at the final step; the buffer only satisfies the call.
    unsigned char rest[16];
    if (loaded_crypto_library().EVP_CipherFinal_ex(state_->context, rest, &length) != 1) return std::unexpected(openssl_failed());
    Tag tag{};
    // The tag is read only after the final step has completed it.
    if (loaded_crypto_library().EVP_CIPHER_CTX_ctrl(state_->context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return std::unexpected(openssl_failed());
    return tag;
}

base::Result<void> Cipher::open(uint64_t counter, std::span<const unsigned char> aad, const unsigned char* in,
                                unsigned char* out, size_t size, const Tag& tag) {
    // An overlong input is refused with the same error as a tag that fails to match.
    if (size > kLongestPiece) return base::fail(std::string(kNotAsSealed));
    TRY(state_->start(counter, aad, 0));
    TRY(state_->update(in, out, size));
    // The ctrl call takes a non-const pointer, hence the local copy of the tag.
    Tag expected = tag;
    if (loaded_crypto_library().EVP_CIPHER_CTX_ctrl(state_->context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                            expected.data()) != 1)
        return std::unexpected(openssl_failed());
    int length = 0;
    unsigned char rest[16];
    // With GCM the final step fails when the tag does not match, so this error, unlike
    // openssl_failed, means the data or its associated data is not as sealed.
    if (loaded_crypto_library().EVP_CipherFinal_ex(state_->context, rest, &length) != 1) return base::fail(std::string(kNotAsSealed));
    return {};
}

}  // namespace savedfile
