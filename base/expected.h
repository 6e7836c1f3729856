// std::expected that a caller cannot drop unread: a failure left unlooked at
// is a warning at its call. Result and the daemon's Decision are this type.
#pragma once

#include <expected>
#include <utility>

namespace base {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    Expected() = default;
    // From the plain type, as its own helpers return it.
    Expected(std::expected<T, E> plain) : std::expected<T, E>(std::move(plain)) {}
};

}  // namespace base
