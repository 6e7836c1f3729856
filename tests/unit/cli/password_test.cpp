/*
 * Tests read_password_line on pipes that already hold their input and have no writer left, so each
 * read meets the end of input right after the given bytes. A table of cases sets which inputs give
 * a password and which give a failure, and what message each failure carries. Two more tests check
 * that a second call on the same descriptor finds the next line, and that a failed read reports
 * the system's message.
 */
#include "cli/password.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace cli {
namespace {

// A pipe holding `bytes`, closed for writing, so reads meet its end.
base::Fd pipe_with(const std::string& bytes) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    base::Fd read_end(ends[0]), write_end(ends[1]);
    // Nothing reads until this function returns, so the whole input must fit in the pipe's buffer
    // or this write would block; the largest case, 5000 bytes, fits.
    EXPECT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return read_end;
}

TEST(ReadPasswordLine, OneLineJudged) {
    struct Case {
        const char* what;
        std::string input;
        std::string want;  // the password, or the failure's message
        bool ok;
    };
    // Exactly kLongestPassword bytes pass and one more byte fails; the expected messages spell out
    // 1024, so these cases match only while that constant is 1024.
    const std::string longest(kLongestPassword, 'p');
    const Case cases[] = {
        {"a line", "secret\n", "secret", true},
        {"a carriage return before the newline", "secret\r\n", "secret", true},
        {"a carriage return inside stays", "sec\rret\n", "sec\rret", true},
        {"the end of input ends it", "secret", "secret", true},
        {"an empty line", "\n", "", true},
        {"nothing at all", "", "", true},
        {"text in other scripts", "pässwört ключ\n", "pässwört ключ", true},
        {"the longest", longest + "\n", longest, true},
        {"the longest with a carriage return", longest + "\r\n", longest, true},
        {"the longest without a newline", longest, longest, true},
        {"one byte more", longest + "p\n", "the password is longer than 1024 bytes", false},
        {"far more without a newline", std::string(5000, 'p'), "the password is longer than 1024 bytes", false},
        {"bytes that are not UTF-8", "sec\xff\xfe\n", "the password is not text", false},
        {"a cut UTF-8 sequence", "abc\xc3\n", "the password is not text", false},
    };
    // A fresh pipe for each case, so no case reads bytes an earlier one left behind.
    for (const Case& c : cases) {
        base::Fd fd = pipe_with(c.input);
        auto password = read_password_line(fd.get());
        // ASSERT leaves the test at the first case with the wrong outcome, so text() or error()
        // below is only reached for the side that exists.
        ASSERT_EQ(password.has_value(), c.ok) << c.what;
        if (c.ok) EXPECT_EQ(password->text(), c.want) << c.what;
        else EXPECT_EQ(password.error().message, c.want) << c.what;
    }
}

TEST(ReadPasswordLine, TakesNothingPastTheNewline) {
    // The second call must still find "second", so the first may not take any byte past its
    // newline.
    base::Fd fd = pipe_with("first\nsecond\n");
    auto first = read_password_line(fd.get());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text(), "first");
    auto second = read_password_line(fd.get());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->text(), "second");
}

TEST(ReadPasswordLine, AReadFailureIsNamed) {
    // -1 is never an open descriptor, so the read fails with EBADF, which is errno 9 on Linux, the
    // number the message shows.
    auto password = read_password_line(-1);
    ASSERT_FALSE(password.has_value());
    EXPECT_EQ(password.error().message, "the password cannot be read: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace cli
