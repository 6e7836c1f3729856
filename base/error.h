// The error value shared by every layer, and the one-line propagation macro.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

namespace base {

// One failure: a message ready to show, and the system error number when a
// system call caused it (0 otherwise), so callers can tell ENOENT from EACCES.
struct Error {
    std::string message;
    int code = 0;

    // "{text} (os error {n})", the way system errors read everywhere.
    static Error system(int err);
    // "{context}: {text} (os error {n})".
    static Error system(int err, std::string_view context);
    static Error from_errno() { return system(errno); }
    static Error from_errno(std::string_view context) { return system(errno, context); }

    // A layer that adds context prefixes "{context}: ".
    Error with_context(std::string_view context) const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message), 0}); }
inline std::unexpected<Error> fail_errno() { return std::unexpected(Error::from_errno()); }
inline std::unexpected<Error> fail_errno(std::string_view context) { return std::unexpected(Error::from_errno(context)); }

// "No such file or directory (os error 2)".
std::string system_error_text(int err);

namespace detail {
template <class T, class E>
T unwrap(std::expected<T, E>&& r) { return std::move(*r); }
template <class E>
void unwrap(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace base

// TRY(expr): evaluates an std::expected; on failure returns its error from the
// enclosing function (converted to that function's error type), otherwise
// yields the value. Works for std::expected<void, E> too.
#define TRY(...)                                                              \
    ({                                                                        \
        auto _try_result = (__VA_ARGS__);                                     \
        if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
        ::base::detail::unwrap(std::move(_try_result));                       \
    })
