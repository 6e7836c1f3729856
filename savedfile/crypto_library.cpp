#include "savedfile/crypto_library.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/opensslv.h>

#include "savedfile/secret_heap.h"

namespace savedfile {

namespace {

// The name the loader knows the library by, of the major version whose
// headers the program was built with.
const std::string library_name = fmt::format("libcrypto.so.{}", OPENSSL_VERSION_MAJOR);

template <class F>
bool find(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

base::Result<CryptoLibrary> load() {
    void* library = ::dlopen(library_name.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept until the exit
    if (!library) return base::fail(fmt::format("{} cannot be loaded: {}", library_name, ::dlerror()));
    CryptoLibrary c{};
#define FIND(name) find(library, #name, c.name)
    bool all = FIND(CRYPTO_set_mem_functions) && FIND(EVP_CIPHER_fetch) && FIND(EVP_CIPHER_free) &&
               FIND(EVP_MD_fetch) && FIND(EVP_MD_free) && FIND(EVP_sha256) &&
               FIND(EVP_aes_256_gcm) && FIND(EVP_CIPHER_CTX_new) && FIND(EVP_CIPHER_CTX_free) &&
               FIND(EVP_CIPHER_CTX_ctrl) && FIND(EVP_CipherInit_ex) && FIND(EVP_CipherUpdate) &&
               FIND(EVP_CipherFinal_ex) && FIND(EVP_MD_CTX_new) && FIND(EVP_MD_CTX_free) &&
               FIND(EVP_DigestInit_ex) && FIND(EVP_DigestUpdate) && FIND(EVP_DigestFinal_ex) &&
               FIND(SHA256_Transform);
#undef FIND
    if (!all) return base::fail(fmt::format("{} lacks a function: {}", library_name, ::dlerror()));
    // OpenSSL lets its memory functions be chosen only before it first
    // takes memory: here, before anything of it has run.
    install_secret_heap(c.CRYPTO_set_mem_functions);
    return c;
}

const base::Result<CryptoLibrary>& loaded() {
    static const base::Result<CryptoLibrary> library = load();
    return library;
}

}  // namespace

base::Result<const CryptoLibrary*> crypto_library() {
    const auto& library = loaded();
    if (!library) return std::unexpected(library.error());
    return &*library;
}

const CryptoLibrary& loaded_crypto_library() { return *loaded(); }

}  // namespace savedfile
