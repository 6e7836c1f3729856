// PBKDF2-HMAC-SHA256, the key of a locked file, on SHA-256's compression
// alone. HMAC's inner and outer pads are each one block that never changes
// within a derivation: their compressed states are made once, and each of
// the many iterations then takes two compressions and nothing else. The
// library's own PBKDF2 pays for a context copy, an allocation and a wipe in
// every iteration (the allocations in the locked heap, behind its lock),
// which made it take several times as long.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "savedfile/secret_memory.h"

namespace savedfile {

// The first 32 bytes of PBKDF2-HMAC-SHA256(password, salt, iterations),
// in locked memory; every state that follows from the password lies in
// locked memory too and is wiped with it. iterations must be at least 1.
base::Result<SecretBuffer> pbkdf2_sha256(std::string_view password, std::span<const unsigned char> salt,
                                         uint32_t iterations);

}  // namespace savedfile
