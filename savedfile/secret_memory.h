// Memory for what a password opens: the derived key and the plain bytes of
// a locked file. Whole pages of their own, kept out of swap where the kernel
// allows, out of forked children, and zeroed before they go back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace savedfile {

class SecretBuffer {
public:
    SecretBuffer() = default;
    // At least `size` bytes, zeroed; fails only when no memory is mapped.
    static base::Result<SecretBuffer> allocate(size_t size);

    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer();

    unsigned char* data() const { return data_; }
    char* chars() const { return reinterpret_cast<char*>(data_); }
    size_t size() const { return size_; }
    // Whether the kernel agreed to keep the pages out of swap.
    bool locked() const { return locked_; }

private:
    void release();

    unsigned char* data_ = nullptr;
    size_t size_ = 0;    // what the caller asked for
    size_t mapped_ = 0;  // whole pages
    bool locked_ = false;
};

}  // namespace savedfile
