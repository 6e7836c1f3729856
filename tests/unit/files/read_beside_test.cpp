// A check that reads a file while it is written sees every byte the writer
// wrote, in order, and nothing the writer had not written yet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/sys.h"
#include "files/read_beside.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

struct Case {
    std::string name;
    std::vector<size_t> writes;  // sizes of the writer's writes, in order
    size_t read_size;            // what the check asks for at a time
};

// Everything the source gives, checked against the writer's progress as it
// comes: no byte is read before the writer has written it.
base::Result<std::string> read_all(Source& source, size_t read_size, const std::string& expected) {
    std::string got;
    std::string piece(read_size, '\0');
    for (;;) {
        size_t n = TRY(source.read(piece.data(), piece.size()));
        if (n == 0) return got;
        got.append(piece, 0, n);
        if (got != expected.substr(0, got.size())) return base::fail("read a byte before it was written");
    }
}

TEST(ReadBeside, SeesEveryByteTheWriterWrote) {
    const std::vector<Case> cases = {
        {"nothing written", {}, 4096},
        {"one write", {100000}, 4096},
        {"many small writes, large reads", {1, 511, 512, 4096, 3, 70000, 17}, 1 << 20},
        {"reads smaller than the writes", {65536, 65536, 131072}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::string path = scratch / "copy";
        base::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        base::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(out && in);
        std::string expected;
        for (size_t i = 0; i < c.writes.size(); ++i)
            for (size_t k = 0; k < c.writes[i]; ++k) expected.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
        CheckBeside<std::string> check(in.get(), [&](Source& source) { return read_all(source, c.read_size, expected); });
        size_t at = 0;
        for (size_t size : c.writes) {
            ASSERT_TRUE(base::sys::write_all(out.get(), std::string_view(expected).substr(at, size)));
            at += size;
            check.progress().advance(size);
        }
        auto got = check.result();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, expected);
    }
}

// Once the writer has finished, the check reads on to the file's true end:
// bytes the writer did not count are read back all the same.
TEST(ReadBeside, ReadsToTheEndOnceTheWriterFinished) {
    Scratch scratch;
    std::string path = scratch / "copy";
    base::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    base::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(base::sys::write_all(out.get(), "counted and not counted"));
    CheckBeside<std::string> check(in.get(), [](Source& source) -> base::Result<std::string> {
        std::string got(64, '\0');
        size_t n = 0;
        for (size_t step; (step = TRY(source.read(got.data() + n, got.size() - n))) > 0;) n += step;
        got.resize(n);
        return got;
    });
    check.progress().advance(7);
    auto got = check.result();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "counted and not counted");
}

}  // namespace
}  // namespace files::testing
