/*
 * Wraps one libcrypto digest context: make() starts SHA-256, add() feeds it bytes, and finish()
 * yields the 32-byte digest.
 */
#include "savedfile/sha256.h"

#include "savedfile/crypto_library.h"

namespace savedfile {

namespace {

base::Error digest_failed() { return base::Error{"the digest failed", 0}; }

}  // namespace

// A context was made only by a loaded library.
void Sha256::Free::operator()(void* context) const {
    loaded_crypto_library().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

base::Result<Sha256> Sha256::make() {
    // Fails here, before any context exists, when libcrypto cannot be loaded.
    const CryptoLibrary* c = TRY(crypto_library());
    Sha256 sha;
    sha.context_.reset(c->EVP_MD_CTX_new());
    // A context made but not initialised is freed by Free as `sha` goes out of scope.
    if (!sha.context_ ||
        c->EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(sha.context_.get()), c->EVP_sha256(), nullptr) != 1)
        return std::unexpected(digest_failed());
    return sha;
}

base::Result<void> Sha256::add(const void* data, size_t size) {
    if (loaded_crypto_library().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_.get()), data, size) != 1)
        return std::unexpected(digest_failed());
    return {};
}

base::Result<std::array<unsigned char, 32>> Sha256::finish() {
    std::array<unsigned char, 32> out{};
    unsigned length = 0;
    // Any reported length other than 32 counts as a failure too, so `out` is never returned
    // part-filled.
    if (loaded_crypto_library().EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_.get()), out.data(), &length) != 1 ||
        length != 32)
        return std::unexpected(digest_failed());
    return out;
}

}  // namespace savedfile
