#include "savedfile/secret_heap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <openssl/crypto.h>

#include "savedfile/crypto_library.h"
#include "savedfile/secret_memory.h"

namespace savedfile {

namespace {

// A cipher takes about 1.2 KB here (a key derivation nothing: its states
// lie in a SecretBuffer of its own, pbkdf2.h); the tables
// of algorithms are loaded outside (see cipher.cpp), so this is room for
// dozens at once.
constexpr size_t kArenaSize = 64 * 1024;
constexpr size_t kAlign = 16;

// Each piece starts with its header; pieces lie end to end up to `top`.
struct Header {
    size_t size;  // the bytes after the header
    size_t used;
};
static_assert(sizeof(Header) == kAlign);

thread_local int scope_depth = 0;

struct Arena {
    std::mutex mutex;
    SecretBuffer memory;  // mapped at the first use, kept for good
    std::atomic<unsigned char*> base = nullptr;  // memory's bytes, read without the lock
    size_t top = 0;
    size_t in_use = 0;
    // No free piece lies below this offset: a search starts here. OpenSSL
    // takes and gives back small pieces as its contexts come and go, and
    // the long-lived ones below need not be looked at each time.
    size_t first_free = 0;
};

// Never destroyed: OpenSSL frees what it kept at exit, after static
// destructors have run.
Arena& arena() {
    static Arena* one = new Arena;
    return *one;
}

bool inside(const Arena& a, const void* p) {
    auto* at = static_cast<const unsigned char*>(p);
    const unsigned char* base = a.base.load();
    return base && at >= base && at < base + kArenaSize;
}

Header* header_of(void* p) { return reinterpret_cast<Header*>(static_cast<unsigned char*>(p) - sizeof(Header)); }

void* take(size_t size) {
    Arena& a = arena();
    std::lock_guard lock(a.mutex);
    if (!a.base) {
        auto buffer = SecretBuffer::allocate(kArenaSize);
        if (!buffer) return nullptr;
        a.memory = std::move(*buffer);
        a.base = a.memory.data();
    }
    size = (std::max<size_t>(size, 1) + kAlign - 1) / kAlign * kAlign;
    std::optional<size_t> free_passed;  // the first free piece too small to take
    for (size_t at = a.first_free; at < a.top;) {
        auto* piece = reinterpret_cast<Header*>(a.base + at);
        if (!piece->used && piece->size >= size) {
            if (piece->size - size >= sizeof(Header) + kAlign) {
                auto* rest = reinterpret_cast<Header*>(a.base + at + sizeof(Header) + size);
                *rest = {piece->size - size - sizeof(Header), 0};
                piece->size = size;
            }
            piece->used = 1;
            a.in_use += piece->size;
            a.first_free = free_passed.value_or(at + sizeof(Header) + piece->size);
            return piece + 1;
        }
        if (!piece->used && !free_passed) free_passed = at;
        at += sizeof(Header) + piece->size;
    }
    if (kArenaSize - a.top < sizeof(Header) + size) return nullptr;
    auto* piece = reinterpret_cast<Header*>(a.base + a.top);
    *piece = {size, 1};
    a.top += sizeof(Header) + size;
    a.in_use += size;
    a.first_free = free_passed.value_or(a.top);
    return piece + 1;
}

void give_back(void* p) {
    Arena& a = arena();
    std::lock_guard lock(a.mutex);
    Header* piece = header_of(p);
    ::explicit_bzero(p, piece->size);
    piece->used = 0;
    a.in_use -= piece->size;
    // Join the free pieces that follow, and give the end back to `top`.
    for (;;) {
        size_t next = static_cast<size_t>(reinterpret_cast<unsigned char*>(p) - a.base) + piece->size;
        if (next >= a.top) break;
        auto* after = reinterpret_cast<Header*>(a.base + next);
        if (after->used) break;
        piece->size += sizeof(Header) + after->size;
        ::explicit_bzero(after, sizeof(Header));
    }
    size_t start = static_cast<size_t>(reinterpret_cast<unsigned char*>(piece) - a.base);
    a.first_free = std::min(a.first_free, start);
    if (start + sizeof(Header) + piece->size == a.top) {
        a.top = start;
        ::explicit_bzero(piece, sizeof(Header));
    }
}

void* secret_malloc(size_t size, const char*, int) { return scope_depth > 0 ? take(size) : std::malloc(size); }

void secret_free(void* p, const char*, int) {
    if (!p) return;
    if (inside(arena(), p)) give_back(p);
    else std::free(p);
}

void* secret_realloc(void* p, size_t size, const char* file, int line) {
    if (!p) return secret_malloc(size, file, line);
    bool secret = inside(arena(), p);
    if (!secret && scope_depth == 0) return std::realloc(p, size);
    // Once secret, always secret: a piece that grows stays in the arena.
    void* moved = take(size);
    if (!moved) return nullptr;
    size_t old = secret ? header_of(p)->size : ::malloc_usable_size(p);
    std::memcpy(moved, p, std::min(old, size));
    secret_free(p, file, line);
    return moved;
}

std::atomic<bool> installed = false;

}  // namespace

void install_secret_heap(decltype(&::CRYPTO_set_mem_functions) set) {
    installed = set(secret_malloc, secret_realloc, secret_free) == 1;
}

SecretScope::SecretScope() { ++scope_depth; }
SecretScope::~SecretScope() { --scope_depth; }

bool secret_heap_installed() { return crypto_library().has_value() && installed; }

bool in_secret_heap(const void* p) {
    Arena& a = arena();
    std::lock_guard lock(a.mutex);
    return inside(a, p);
}

size_t secret_heap_in_use() {
    Arena& a = arena();
    std::lock_guard lock(a.mutex);
    return a.in_use;
}

}  // namespace savedfile
