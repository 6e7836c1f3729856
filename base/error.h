// The error value shared by every layer, and the one-line propagation macro.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/expected.h"

namespace base {

// What a caller tells a failure apart by: a value of one layer's own enum
// (savedfile::Fault, files::Fault, ...), or none. Each enum type is a domain
// of its own, so equal numbers of two layers never match. Decisions made by
// kind leave the messages free to be reworded.
class ErrorKind {
public:
    constexpr ErrorKind() = default;
    template <class E>
        requires std::is_enum_v<E>
    constexpr ErrorKind(E kind) : domain_(&kDomainOf<E>), value_(static_cast<int>(kind)) {}
    bool operator==(const ErrorKind&) const = default;

private:
    // One object, and so one address, per enum type in the whole program.
    template <class E>
    static constexpr char kDomainOf = 0;

    const void* domain_ = nullptr;
    int value_ = 0;
};

// One failure: a message ready to show, the system error number when a
// system call caused it (0 otherwise), so callers can tell ENOENT from
// EACCES, and the kind of failure for those that callers tell apart.
struct [[nodiscard]] Error {
    std::string message;
    int code = 0;
    ErrorKind kind;

    // The failure of a system call: `code` holds its error number.
    bool from_system() const { return code != 0; }
    bool is(ErrorKind k) const { return kind == k; }

    // "{text} (os error {n})", the way system errors read everywhere.
    static Error system(int err);
    // "{context}: {text} (os error {n})".
    static Error system(int err, std::string_view context);
    static Error from_errno() { return system(errno); }
    static Error from_errno(std::string_view context) { return system(errno, context); }

    // A failure of kind `kind` with its message.
    static Error of(ErrorKind kind, std::string message) { return Error{std::move(message), 0, kind}; }

    // The text without what layers added: a system call's failure as the
    // system's text alone ("... (os error {n})"), any other its message.
    std::string without_context() const;

    // A layer that adds context prefixes "{context}: "; code and kind stay.
    Error with_context(std::string_view context) const;
};

template <class T>
using Result = Expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message), 0}); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error::of(kind, std::move(message)));
}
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
