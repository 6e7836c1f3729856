// AES-256-GCM with a key derived from a password (PBKDF2-HMAC-SHA256). Each
// use takes a 12-byte nonce: the file's 4-byte prefix, then a 64-bit
// little-endian counter that the caller never repeats under one key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "savedfile/secret_memory.h"

namespace savedfile {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
using Tag = std::array<unsigned char, kTagSize>;
using NoncePrefix = std::array<unsigned char, 4>;

inline constexpr std::string_view kNotAsSealed = "not as it was sealed";
inline constexpr std::string_view kTooLongToEncrypt = "too long to encrypt";
inline constexpr std::string_view kKeyOfAnotherSize = "a key of another size";

// PBKDF2-HMAC-SHA256 into 32 bytes of locked memory.
base::Result<SecretBuffer> derive_key(std::string_view password, std::span<const unsigned char> salt,
                                      uint32_t iterations);

class Cipher {
public:
    // key must hold exactly 32 bytes.
    static base::Result<Cipher> make(SecretBuffer key, const NoncePrefix& prefix);

    // A cipher of the same key and prefix with a state of its own, for a
    // second thread (one state serves one thread at a time).
    base::Result<Cipher> copy() const;

    Cipher(Cipher&&) noexcept;
    Cipher& operator=(Cipher&&) noexcept;
    ~Cipher();

    // Encrypts `size` bytes from `in` to `out` (they may be the same) and
    // returns the tag over them and `aad`.
    base::Result<Tag> seal(uint64_t counter, std::span<const unsigned char> aad, const unsigned char* in,
                           unsigned char* out, size_t size);
    // The reverse; "not as it was sealed" when the tag does not match, and
    // then `out` holds nothing to use.
    base::Result<void> open(uint64_t counter, std::span<const unsigned char> aad, const unsigned char* in,
                            unsigned char* out, size_t size, const Tag& tag);

private:
    struct State;
    explicit Cipher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace savedfile
