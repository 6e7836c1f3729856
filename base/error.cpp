/*
 * Builds the messages of Error: a system failure reads as its strerror text followed by the
 * number, and added context is prefixed with ": " while code and kind are kept.
 */
#include "base/error.h"

#include <cstring>
#include <fmt/format.h>

namespace base {

std::string system_error_text(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, possibly not in the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, err);
}

Error Error::system(int err) { return Error{system_error_text(err), err}; }

Error Error::system(int err, std::string_view context) {
    return Error{fmt::format("{}: {}", context, system_error_text(err)), err};
}

// A system failure drops every prefix because its text is rebuilt from `code` alone.
std::string Error::without_context() const { return from_system() ? system_error_text(code) : message; }

Error Error::with_context(std::string_view context) const {
    return Error{fmt::format("{}: {}", context, message), code, kind};
}

}  // namespace base
