// OpenSSL's own memory for key material. The cipher's key schedule lives in
// memory OpenSSL takes for itself; what it takes while a SecretScope is
// alive on the thread comes from one arena that is locked out of swap, left
// out of forked children and zeroed as each piece is given back. What it takes at other times is ordinary heap memory.
#pragma once

#include <cstddef>
#include <openssl/crypto.h>

namespace savedfile {

class SecretScope {
public:
    SecretScope();
    ~SecretScope();
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;
};

// Whether OpenSSL takes its memory through here (loading it first): false
// only when it could not be loaded, or took memory before it was given this.
bool secret_heap_installed();

// Gives OpenSSL this heap, through its CRYPTO_set_mem_functions; called as
// libcrypto is loaded (crypto_library.h).
void install_secret_heap(decltype(&::CRYPTO_set_mem_functions) set);
// Whether `p` lies in the arena, and how many of its bytes are taken.
bool in_secret_heap(const void* p);
size_t secret_heap_in_use();

}  // namespace savedfile
