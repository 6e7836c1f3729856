// Reading a folder's entries straight from getdents64, without the C
// library's DIR stream: no allocation per entry, and the caller decides
// what to keep.
#pragma once

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <unistd.h>

#include "base/error.h"
#include "base/retry.h"

namespace base {

// Calls `each(name, type)` for every entry of the folder open at `dir` but
// "." and "..", where `type` is the d_type of the listing (DT_UNKNOWN when
// the file system does not tell). `name` ends in a 0 byte in the listing,
// so name.data() may be handed to calls that take a C string. `each`
// returns false to stop early. The listing starts at the handle's
// position, so give it a handle of its own. The buffer is on the heap, so
// that walks that list a folder inside `each` may go deep.
template <class F>
Result<void> for_each_entry(int dir, F&& each) {
    constexpr size_t kBufferSize = 32768;
    static_assert(alignof(dirent64) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (;;) {
        ssize_t n = retry_interrupted([&] { return ::getdents64(dir, buffer.get(), kBufferSize); });
        if (n < 0) return fail_errno();
        if (n == 0) return {};
        for (ssize_t at = 0; at < n;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer.get() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (!each(std::string_view(name), entry->d_type)) return {};
        }
    }
}

}  // namespace base
