// libcrypto, loaded the first time a command needs it: saving to a file,
// loading one and updating do, every other command never does, and loading
// it (finding it, relocating its tables) would cost each start more than
// many commands' whole work. OpenSSL's headers give the functions' types;
// the functions themselves come from here.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/error.h"

namespace savedfile {

// SHA-256's compression of one 64-byte block into a state's h[]: the
// library's fastest (with the processor's SHA instructions where it has
// them). Named by its type here, as its declaration is marked as one to
// move away from.
using Sha256Transform = void (*)(SHA256_CTX* state, const unsigned char* block);

struct CryptoLibrary {
    decltype(&::CRYPTO_set_mem_functions) CRYPTO_set_mem_functions;
    decltype(&::EVP_CIPHER_fetch) EVP_CIPHER_fetch;
    decltype(&::EVP_CIPHER_free) EVP_CIPHER_free;
    decltype(&::EVP_MD_fetch) EVP_MD_fetch;
    decltype(&::EVP_MD_free) EVP_MD_free;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm;
    decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new;
    decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free;
    decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl;
    decltype(&::EVP_CipherInit_ex) EVP_CipherInit_ex;
    decltype(&::EVP_CipherUpdate) EVP_CipherUpdate;
    decltype(&::EVP_CipherFinal_ex) EVP_CipherFinal_ex;
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
    Sha256Transform SHA256_Transform;
};

// The library's functions, loaded on the first call (from any thread) and
// kept; an error when it cannot be loaded. As it is loaded, and before any
// of its functions runs, it is given the secret heap (secret_heap.h).
base::Result<const CryptoLibrary*> crypto_library();

// The library once crypto_library() has loaded it: for code that only runs
// on what it made (freeing a context it gave).
const CryptoLibrary& loaded_crypto_library();

}  // namespace savedfile
