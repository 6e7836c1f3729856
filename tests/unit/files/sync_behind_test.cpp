// A file made durable a stretch at a time: a sync is asked for once a
// stretch is written, and a sync that fails is told, by finish() at the
// latest, so that the file it was to make durable is not taken for whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "base/fd.h"
#include "files/sync_behind.h"
#include "files/write_behind.h"
#include "tests/unit/files/archive_support.h"

namespace files::testing {
namespace {

// Where writes land and every sync fails (a device that has no syncing).
base::Fd unsyncable() { return base::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); }

// Waits (a long while at most, for a loaded machine) until `done` holds.
template <class F>
bool eventually(F done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(SyncBehind, ASyncThatFailsIsToldAndFailsTheEnd) {
    auto fd = unsyncable();
    SyncBehind sync(fd.get(), 100);
    sync.wrote(60);
    sync.wrote(60);
    ASSERT_TRUE(eventually([&] { return sync.failure().has_value(); }));
    EXPECT_EQ(sync.failure()->code, EINVAL);
    auto finished = sync.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().code, EINVAL);
}

TEST(SyncBehind, LessThanAStretchIsLeftToTheLastSync) {
    auto fd = unsyncable();
    SyncBehind sync(fd.get(), 100);
    sync.wrote(99);
    EXPECT_TRUE(sync.finish());

    Scratch scratch;
    base::Fd file(::open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    SyncBehind synced(file.get(), 1);
    ASSERT_EQ(::write(file.get(), "x", 1), 1);
    synced.wrote(1);
    EXPECT_TRUE(synced.finish());
}

TEST(WriteBehind, ASyncThatFailsFailsTheWriting) {
    auto fd = unsyncable();
    WriteBehind out(fd.get(), 16, nullptr, {}, 32);
    bool failed = eventually([&] {
        std::fill_n(out.buffer(), 16, 'x');
        return !out.hand_over(16);
    });
    ASSERT_TRUE(failed);
    auto finished = out.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().code, EINVAL);
}

}  // namespace
}  // namespace files::testing
