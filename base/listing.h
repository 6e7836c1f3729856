// Reading a folder's entries straight from getdents64, without the C
// library's DIR stream: no allocation per entry, and the caller decides
// what to keep.
#pragma once

#include <cerrno>
#include <dirent.h>
#include <string_view>
#include <unistd.h>

#include "base/error.h"

namespace base {

// Calls `each(name, type)` for every entry of the folder open at `dir` but
// "." and "..", where `type` is the d_type of the listing (DT_UNKNOWN when
// the file system does not tell). `each` returns false to stop early. The
// listing starts at the handle's position, so give it a handle of its own.
template <class F>
Result<void> for_each_entry(int dir, F&& each) {
    alignas(dirent64) char buffer[32768];
    for (;;) {
        ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (n == 0) return {};
        for (ssize_t at = 0; at < n;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (!each(std::string_view(name), entry->d_type)) return {};
        }
    }
}

}  // namespace base
