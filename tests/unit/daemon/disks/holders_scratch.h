// Tests that mount file systems run as root in a private mount namespace of
// their own, on a tmpfs over a fresh temporary folder, so nothing they do
// reaches the host's mounts.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace volimod::testing {

// Moves the calling thread (the test's main thread) into a private mount
// namespace once; threads and children made after it follow it there.
inline bool enter_private_mounts() {
    static const bool entered = [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return entered;
}

// A tmpfs on a temporary folder, gone with the value.
class Scratch {
public:
    explicit Scratch(const char* options = "mode=755") {
        char name[] = "/tmp/volimo-test-XXXXXX";
        if (!::mkdtemp(name)) return;
        folder_ = name;
        ok_ = ::mount("volimo-test", name, "tmpfs", 0, options) == 0;
    }
    ~Scratch() {
        if (folder_.empty()) return;
        ::umount2(folder_.c_str(), MNT_DETACH);
        ::rmdir(folder_.c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return folder_; }
    std::string operator/(const std::string& name) const { return folder_ + "/" + name; }

    // Another tmpfs at a new folder of this one.
    bool mount_tmpfs(const std::string& name, const char* options) const {
        std::string at = *this / name;
        return ::mkdir(at.c_str(), 0755) == 0 && ::mount("volimo-test", at.c_str(), "tmpfs", 0, options) == 0;
    }

private:
    std::string folder_;
    bool ok_ = false;
};

}  // namespace volimod::testing

// Skips a test that needs root; otherwise enters the private namespace.
#define VOLIMO_NEEDS_ROOT()                                                          \
    do {                                                                             \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (mounts and other users)"; \
        ASSERT_TRUE(::volimod::testing::enter_private_mounts());                      \
    } while (0)
