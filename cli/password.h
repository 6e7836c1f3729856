// Passwords for saved-disk files: read from the terminal with echo off, or
// as the first line of standard input. The bytes live only in a private,
// locked page kept out of core dumps and forked children, wiped when the
// Password that holds them goes.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "savedfile/secret_memory.h"

namespace cli {

inline constexpr size_t kLongestPassword = 1024;

class Password {
public:
    std::string_view text() const { return {buffer_.chars(), length_}; }
    bool empty() const { return length_ == 0; }

private:
    friend base::Result<Password> read_password_line(int fd);
    savedfile::SecretBuffer buffer_;
    size_t length_ = 0;
};

// One line from `fd`, read a byte at a time so nothing past the newline is
// taken: without the newline or a carriage return before it, at most
// `longest_password` bytes, valid UTF-8. May be empty.
base::Result<Password> read_password_line(int fd);

// Asks on the controlling terminal with `prompt`, echo off. The terminal's
// settings come back even when a signal ends the program meanwhile.
base::Result<Password> read_password_tty(std::string_view prompt);

// The first line of standard input; an empty one is refused.
base::Result<Password> read_password_stdin();

}  // namespace cli
