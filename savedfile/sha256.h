// A running SHA-256, through the loaded libcrypto: the digest of a saved
// file's chunks and the check of a downloaded installer.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "base/error.h"

namespace savedfile {

class Sha256 {
public:
    static base::Result<Sha256> make();
    base::Result<void> add(const void* data, size_t size);
    base::Result<std::array<unsigned char, 32>> finish();

private:
    struct Free {
        void operator()(void* context) const;
    };
    std::unique_ptr<void, Free> context_;
};

}  // namespace savedfile
