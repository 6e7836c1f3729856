// Buffers handed to the writing thread reach the file whole and in order,
// the progress hears of each byte, and a write that fails is told; a look
// beside the writing sees the buffers it is given, in order, and a look
// that fails fails the writing.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/sys.h"
#include "files/write_behind.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

TEST(WriteBehind, WritesEveryBufferInOrder) {
    const std::vector<std::vector<size_t>> cases = {{}, {1}, {4096, 4096, 1}, {7, 0, 4096, 100, 3000, 4095}};
    for (const auto& sizes : cases) {
        SCOPED_TRACE(sizes.size());
        Scratch scratch;
        std::string path = scratch / "out";
        base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(base::sys::write_all(fd.get(), "head"));
        WriteProgress progress;
        std::string expected = "head";
        {
            WriteBehind out(fd.get(), 4096, &progress);
            for (size_t i = 0; i < sizes.size(); ++i) {
                std::string piece(sizes[i], static_cast<char>('a' + i));
                std::memcpy(out.buffer(), piece.data(), piece.size());
                ASSERT_TRUE(out.hand_over(piece.size()));
                expected += piece;
            }
            ASSERT_TRUE(out.finish());
        }
        EXPECT_EQ(base::sys::read_file(path.c_str()).value(), expected);
        progress.finish();
        EXPECT_EQ(progress.wait_past(0).written, expected.size() - 4);
    }
}

TEST(WriteBehind, TellsAWriteThatFailed) {
    Scratch scratch;
    std::string path = scratch / "out";
    base::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    base::Fd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    WriteBehind out(read_only.get(), 16, nullptr);
    std::memset(out.buffer(), 'x', 16);
    auto first = out.hand_over(16);
    std::memset(out.buffer(), 'y', 16);
    auto second = out.hand_over(16);
    auto finished = out.finish();
    // Told at the latest when everything is to be written.
    EXPECT_FALSE(first && second && finished);
    if (!finished) {
        EXPECT_EQ(finished.error().code, EBADF);
    }
}

TEST(WriteBehind, TheLookSeesWhatItIsGivenInOrder) {
    Scratch scratch;
    base::Fd fd(::open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string seen;
    std::string expected;
    {
        WriteBehind out(fd.get(), 4096, nullptr, [&](const unsigned char* data, size_t size) -> base::Result<void> {
            seen.append(reinterpret_cast<const char*>(data), size);
            return {};
        });
        // The last buffer, as a saved file's end record, is written unseen.
        using Shown = WriteBehind::Shown;
        const std::vector<std::pair<size_t, Shown>> buffers = {{4096, Shown::to_look},
                                                               {1, Shown::to_look},
                                                               {0, Shown::to_look},
                                                               {4095, Shown::to_look},
                                                               {64, Shown::to_file_only}};
        for (size_t i = 0; i < buffers.size(); ++i) {
            auto [size, shown] = buffers[i];
            std::string piece(size, static_cast<char>('a' + i));
            std::memcpy(out.buffer(), piece.data(), piece.size());
            ASSERT_TRUE(out.hand_over(piece.size(), shown));
            if (shown == Shown::to_look) expected += piece;
        }
        ASSERT_TRUE(out.finish());
        EXPECT_EQ(seen, expected);
    }
}

TEST(WriteBehind, ALookThatFailsFailsTheWriting) {
    for (size_t failing : {0, 1, 5}) {
        SCOPED_TRACE(failing);
        Scratch scratch;
        base::Fd fd(::open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        size_t looks = 0;
        WriteBehind out(fd.get(), 16, nullptr, [&](const unsigned char*, size_t) -> base::Result<void> {
            if (looks++ == failing) return base::fail("the look failed");
            return {};
        });
        bool all_handed = true;
        for (size_t i = 0; i < 8 && all_handed; ++i) {
            std::memset(out.buffer(), 'x', 16);
            all_handed = out.hand_over(16).has_value();
        }
        auto finished = out.finish();
        // Told at the latest when everything is to be written, and by every
        // call after.
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().message, "the look failed");
        EXPECT_FALSE(out.hand_over(16));
    }
}

}  // namespace
}  // namespace files::testing
