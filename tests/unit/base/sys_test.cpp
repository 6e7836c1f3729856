// The reading wrappers against real pipes and files: whole reads come in
// pieces from a pipe, stop at the end of a file, and say where they failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "base/sys.h"

namespace base {
namespace {

Fd file_holding(std::string_view text) {
    Fd file(::memfd_create("sys_test", MFD_CLOEXEC));
    EXPECT_TRUE(file);
    EXPECT_TRUE(sys::write_all(file.get(), text));
    return file;
}

TEST(SysReads, ReadExactGathersPiecesFromAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]), writer(ends[1]);
    // The writer sends its bytes in pieces, so one read(2) gets only some.
    std::thread sending([&] {
        for (std::string_view piece : {"ab", "cde", "f", "ghij"}) (void)sys::write_all(writer.get(), piece);
        writer.reset();
    });
    char got[8];
    auto read = sys::read_exact(reader.get(), got, sizeof got);
    sending.join();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(std::string(got, *read), "abcdefgh");
    // What is left is less than asked: the pipe ends first.
    char rest[8];
    EXPECT_EQ(sys::read_exact(reader.get(), rest, sizeof rest), 2u);
    EXPECT_EQ(std::string(rest, 2), "ij");
    EXPECT_EQ(sys::read_some(reader.get(), rest, sizeof rest), 0u);
}

TEST(SysReads, PreadExactAtOffsets) {
    Fd file = file_holding("0123456789");
    struct Case {
        size_t size;
        uint64_t offset;
        std::string read;
    };
    const Case cases[] = {
        {4, 0, "0123"}, {4, 6, "6789"}, {8, 6, "6789"}, {3, 10, ""}, {3, 20, ""}, {0, 3, ""},
    };
    for (const Case& c : cases) {
        std::string buffer(c.size, '\0');
        auto read = sys::pread_exact(file.get(), buffer.data(), c.size, c.offset);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(buffer.substr(0, *read), c.read) << c.size << " at " << c.offset;
    }
}

TEST(SysReads, FailuresCarryTheErrorNumber) {
    char byte;
    EXPECT_EQ(sys::read_exact(-1, &byte, 1).error().code, EBADF);
    EXPECT_EQ(sys::pread_exact(-1, &byte, 1, 0).error().code, EBADF);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]), writer(ends[1]);
    EXPECT_EQ(sys::pread_exact(reader.get(), &byte, 1, 0).error().code, ESPIPE);
}

TEST(SysFlags, StatusFlagsAndDuplicates) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]), writer(ends[1]);
    EXPECT_EQ(*sys::status_flags(reader.get()) & O_NONBLOCK, 0);
    ASSERT_TRUE(sys::add_status_flags(reader.get(), O_NONBLOCK));
    EXPECT_EQ(*sys::status_flags(reader.get()) & O_NONBLOCK, O_NONBLOCK);
    auto copy = sys::duplicate(reader.get(), 10);
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_GE(copy->get(), 10);
    EXPECT_EQ(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(sys::status_flags(-1).error().code, EBADF);
}

TEST(SysRandom, FillsTheWholeBuffer) {
    // Two draws of 64 bytes never agree, and neither stays all zeros.
    std::string a(64, '\0'), b(64, '\0');
    ASSERT_TRUE(sys::getrandom(a.data(), a.size()));
    ASSERT_TRUE(sys::getrandom(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::string(64, '\0'));
}

}  // namespace
}  // namespace base
