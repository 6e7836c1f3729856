/*
 * Tests the search for processes that hold a disk: the split and text form of device numbers, the
 * limits on concurrent looks, the refusal built from a look, and look_for_holders against real
 * processes. Every HoldersTest runs as root in a private mount namespace, on a fresh tmpfs mounted
 * as the disk, with one folder and one 8192-byte file on it. Helper forks a child that takes hold
 * of the disk in one way, signals through a pipe and then waits to be killed; Program execs a real
 * executable in a folder of the disk. Each test builds its holders, then checks the program names
 * the look reports.
 */
#include "daemon/disks/holders.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <latch>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <variant>

#include "base/sys.h"
#include "tests/unit/daemon/disks/holders_scratch.h"

namespace volimod {
namespace {

using testing::Scratch;

// Creates or truncates, so it overwrites too; false when either the open or the full write fails.
bool write_file(const std::string& path, std::string_view data) {
    auto file = base::sys::open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return file && base::sys::write_all(file->get(), data);
}

// The text form is major and minor in hex, each padded to two digits: makedev(259, 3) gives
// 103:03, since 259 is 0x103.
TEST(DiskDevice, SplitsTheLibraryEncodingAndWritesTheMapsForm) {
    struct Case {
        dev_t device;
        DiskDevice split;
        const char* text;
    };
    const Case cases[] = {
        {makedev(0, 0x2d), {0, 0x2d}, "00:2d"},
        {makedev(8, 1), {8, 1}, "08:01"},
        {makedev(259, 3), {259, 3}, "103:03"},
        {makedev(0x12345, 0x6789a), {0x12345, 0x6789a}, "12345:6789a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DiskDevice::of(c.device), c.split) << c.text;
        EXPECT_EQ(c.split.text(), c.text);
    }
}

TEST(GuardedLook, RefusesAFifthLookAndGivesTheSlotBack) {
    // The count is shared by every test in the process, so this waits up to 10000 tries of 1 ms
    // for looks started earlier to end.
    auto& running = running_looks();
    // Looks of earlier tests may still be on their way out.
    for (int i = 0; i < 10000 && running.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(running.load(), 0);
    // With every slot taken by hand the next look must be refused, and the refusal must leave the
    // count as it was.
    running = kMostLooks;
    auto refused = guarded_look(1000, [] { return 1; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LookMiss::too_many);
    EXPECT_EQ(running.load(), kMostLooks);
    running = 0;

    auto answered = guarded_look(1000, [] { return 2; });
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(*answered, 2);
    // The look's thread gives its slot back as it ends.
    for (int i = 0; i < 5000 && running.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(running.load(), 0);
}

TEST(GuardedLook, OneUserTakesAtMostHisShareOfTheLooks) {
    ASSERT_EQ(running_looks().load(), 0);
    // User 1000 takes its whole share, and one more is refused even though slots remain overall.
    for (int i = 0; i < kMostLooksPerUser; ++i) ASSERT_TRUE(take_look(1000));
    EXPECT_FALSE(take_look(1000)) << "past the user's share";
    // Users 1001 and up, one slot each, fill what is left, after which even a new user 2000 is
    // refused.
    for (int i = 0; i < kMostLooks - kMostLooksPerUser; ++i) EXPECT_TRUE(take_look(1001 + i)) << i;
    EXPECT_FALSE(take_look(2000)) << "past every look";
    give_look(1000);
    EXPECT_TRUE(take_look(1000)) << "the slot given back";
    // Every take is matched by a give, so the count ends at 0 for later tests.
    for (int i = 0; i < kMostLooksPerUser; ++i) give_look(1000);
    for (int i = 0; i < kMostLooks - kMostLooksPerUser; ++i) give_look(1001 + i);
    EXPECT_EQ(running_looks().load(), 0);
    EXPECT_TRUE(take_look(1000));
    give_look(1000);
}

TEST(HoldersRefusal, TellsWhenEarlierLooksHaveNotEnded) {
    // The count is set back before any assertion can leave the test, so later tests do not start
    // with every slot full.
    running_looks() = kMostLooks;
    auto problem = holders_refusal(DiskDevice{0, 1}, 1000);
    running_looks() = 0;
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(std::get<protocol::problem::Failed>(*problem).reason,
              "earlier looks at the programs' lists have not ended: eject it with --force");
}

// A process that sets itself up, tells it is ready, and waits to be killed.
class Helper {
public:
    Helper(const std::string& name, const std::function<void()>& setup) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) < 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ready[1], 3);
            base::sys::close_range(4, ~0u, 0);
            // Working in / keeps the child off the disk, so only what setup does makes it a
            // holder.
            if (::chdir("/") < 0) ::_exit(1);
            ::prctl(PR_SET_NAME, name.c_str());
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // On failure setup calls _exit, which closes descriptor 3 without the byte, so the
            // parent's read ends and ready() is false.
            setup();
            (void)!::write(3, "r", 1);
            ::close(3);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte;
        // The parent closed its copy of the write end first; otherwise a child that died before
        // writing would leave this read waiting for ever.
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~Helper() {
        // Nothing to kill when the pipe failed and pid_ stayed -1, or fork returned -1.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A real program started with its working folder at `folder`, its standard
// input a pipe that it waits on; gone with the value.
class Program {
public:
    Program(const std::string& folder, std::vector<std::string> words) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) < 0) return;
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            // Only standard input, output and error stay open, so the program holds the disk only
            // through its working folder and what it opens itself.
            base::sys::close_range(3, ~0u, 0);
            if (::chdir(folder.c_str()) < 0) ::_exit(1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        // The write end stays open so the program keeps waiting on its input; the destructor
        // closes it before the kill.
        input_ = input[1];
    }
    ~Program() {
        if (input_ >= 0) ::close(input_);
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Waits until the program named `comm` runs in place of the fork.
    bool runs_as(const std::string& comm) {
        // Until exec, comm still shows the test binary's name, and a look then would report that
        // name instead of the program's.
        for (int i = 0; i < 10000; ++i) {
            auto text = base::sys::read_file(("/proc/" + std::to_string(pid_) + "/comm").c_str());
            if (text && *text == comm + "\n") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class HoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        VOLIMO_NEEDS_ROOT();
        scratch_ = std::make_unique<Scratch>();
        ASSERT_TRUE(scratch_->ok());
        ASSERT_TRUE(scratch_->mount_tmpfs("disk", "mode=755"));
        disk_ = *scratch_ / "disk";
        auto st = base::sys::statx(AT_FDCWD, disk_.c_str(), 0, STATX_TYPE);
        ASSERT_TRUE(st.has_value());
        // look_for_holders searches by these device numbers, taken from the disk's mount point.
        device_ = DiskDevice{st->stx_dev_major, st->stx_dev_minor};
        ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(path("file"), std::string(8192, 'x')));
    }

    std::string path(const std::string& name) const { return disk_ + "/" + name; }

    // A failed look is counted as a test failure and reads as finding nobody, so later checks fail
    // as well.
    std::vector<Holder> look() {
        auto holders = look_for_holders(device_);
        EXPECT_TRUE(holders.has_value()) << holders.error().message;
        return holders ? *holders : std::vector<Holder>{};
    }

    // Asks for the program exactly once, which also catches one holder listed twice.
    static bool names(const std::vector<Holder>& holders, const std::string& program) {
        return std::ranges::count(holders, program, &Holder::program) == 1;
    }

    std::unique_ptr<Scratch> scratch_;
    std::string disk_;
    DiskDevice device_;
};

TEST_F(HoldersTest, NobodyHoldsAFreshDisk) {
    EXPECT_TRUE(look().empty());
    EXPECT_FALSE(holders_refusal(device_, 0).has_value());
}

// The daemon keeps handles on every disk's root; it must not find itself.
TEST_F(HoldersTest, TheLookingProcessIsNeverAHolder) {
    // The test process holds the disk through an open file, a shared mapping and, in the thread
    // below, a working folder, and none of these may be reported.
    auto handle = base::sys::open_at(AT_FDCWD, path("file").c_str(), O_RDONLY);
    ASSERT_TRUE(handle.has_value());
    void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, handle->get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::thread([&] {
        ::unshare(CLONE_FS | CLONE_FILES);
        // unshare gives this thread its own working folder and file table, so this chdir does not
        // move the rest of the test process.
        ASSERT_EQ(::chdir(disk_.c_str()), 0);
        EXPECT_TRUE(look().empty());
    }).join();
    ::munmap(mapped, 4096);
}

TEST_F(HoldersTest, AShellWorkingInAFolderOfTheDiskIsNamedByItsProgram) {
    Program shell(path("folder"), {"/bin/sh"});
    ASSERT_TRUE(shell.runs_as("sh"));
    auto holders = look();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].program, "sh");
    EXPECT_FALSE(holders[0].executable.empty());

    // A Busy problem lists the holders' programs and, as files, their executables' paths.
    auto problem = holders_refusal(device_, 0);
    ASSERT_TRUE(problem.has_value());
    auto& busy = std::get<protocol::problem::Busy>(*problem);
    EXPECT_EQ(busy.programs, std::vector<std::string>{"sh"});
    EXPECT_EQ(busy.files, std::vector<std::string>{holders[0].executable});
}

TEST_F(HoldersTest, AProgramThatMappedAFileAndClosedItHoldsTheDisk) {
    std::string file = path("file");
    Helper mapper("mapper", [&] {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // Closing the descriptor leaves only the mapping, so the look must find the file through
        // the process's maps.
        if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) ::_exit(1);
        ::close(fd);
    });
    ASSERT_TRUE(mapper.ready());
    auto holders = look();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].program, "mapper");
}

// The main thread ends and its threads run on: /proc/PID shows an ended
// leader with empty maps, and only the other threads tell what is mapped.
TEST_F(HoldersTest, AProgramWhoseMainThreadEndedIsLookedAtThroughItsThreads) {
    std::string file = path("file");
    Helper leaderless("leaderless", [&] {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) ::_exit(1);
        ::close(fd);
        // This thread keeps the process alive once the main thread exits below.
        std::thread([] {
            for (;;) ::pause();
        }).detach();
        (void)!::write(3, "r", 1);
        ::syscall(SYS_exit, 0);
    });
    ASSERT_TRUE(leaderless.ready());
    std::string status = "/proc/" + std::to_string(leaderless.pid()) + "/status";
    bool ended = false;
    // Up to 10000 tries of 1 ms, until the status shows the leader as a zombie, state Z, whose own
    // maps are then empty.
    for (int i = 0; i < 10000 && !ended; ++i) {
        ended = base::sys::read_file(status.c_str()).value_or("").find("State:\tZ") != std::string::npos;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ended);
    auto holders = look();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].program, "leaderless");
}

TEST_F(HoldersTest, OpenFilesAndFoldersHoldTheDisk) {
    std::string file = path("file"), folder = path("folder");
    Helper reader("reader", [&] {
        // The descriptor stays open in the reader; rooted holds the disk only through its root
        // folder, since Helper has already moved it to /.
        if (::open(file.c_str(), O_RDONLY) < 0) ::_exit(1);
    });
    Helper rooted("rooted", [&] {
        if (::chroot(folder.c_str()) < 0) ::_exit(1);
    });
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(rooted.ready());
    auto holders = look();
    EXPECT_TRUE(names(holders, "reader"));
    EXPECT_TRUE(names(holders, "rooted"));
    EXPECT_EQ(holders.size(), 2u);
}

// Threads that keep their own file table or working folder are looked at
// on their own: the process's table does not show what they hold.
TEST_F(HoldersTest, AThreadWithFilesOfItsOwnHoldsTheDisk) {
    std::string file = path("file"), folder = path("folder");
    // loner runs the work in a detached thread and returns once it is done; the thread then pauses
    // for ever, keeping what it set up.
    auto loner = [](std::function<void()> alone) {
        return [alone] {
            std::latch done(1);
            std::thread([&] {
                alone();
                done.count_down();
                for (;;) ::pause();
            }).detach();
            done.wait();
        };
    };
    Helper files("own-files", loner([&] {
        ::unshare(CLONE_FILES);
        // After unshare(CLONE_FILES) this descriptor is only in the thread's own table, not in the
        // process's.
        if (::open(file.c_str(), O_RDONLY) < 0) ::_exit(1);
    }));
    Helper folders("own-folder", loner([&] {
        ::unshare(CLONE_FS);
        // After unshare(CLONE_FS) only this thread works in the folder; the process's own working
        // folder stays /.
        if (::chdir(folder.c_str()) < 0) ::_exit(1);
    }));
    ASSERT_TRUE(files.ready());
    ASSERT_TRUE(folders.ready());
    auto holders = look();
    EXPECT_TRUE(names(holders, "own-files"));
    EXPECT_TRUE(names(holders, "own-folder"));
}

// The socket's own handle lies on the socket file system: only the kernel's
// socket table tells that it is bound to a file on the disk, and only when
// asked from the listener's network namespace.
TEST_F(HoldersTest, AListeningSocketInAnotherNetworkNamespaceHoldsTheDisk) {
    std::string socket_path = path("listener.sock");
    Helper listener("listener", [&] {
        // Binding after the move puts the socket only in the new namespace's socket table.
        if (::unshare(CLONE_NEWNET) < 0) ::_exit(1);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most sizeof sun_path - 1 bytes are copied, so the zeroed address keeps an ending
        // zero.
        socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(s, 1) < 0)
            ::_exit(1);
    });
    ASSERT_TRUE(listener.ready());
    auto here = unix_sockets_on(device_);
    ASSERT_TRUE(here.has_value());
    // From the test's own namespace the socket table shows nothing on the disk, yet the look must
    // still find the listener.
    EXPECT_TRUE(here->empty());
    auto holders = look();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].program, "listener");
}

TEST_F(HoldersTest, TwoProcessesOfOneProgramAreNamedOnce) {
    std::string folder = path("folder");
    auto work_there = [&] {
        if (::chdir(folder.c_str()) < 0) ::_exit(1);
    };
    // Three processes work in the folder, two of them under one name.
    Helper first("twin", work_there), second("twin", work_there), other("another", work_there);
    ASSERT_TRUE(first.ready() && second.ready() && other.ready());
    auto holders = look();
    ASSERT_EQ(holders.size(), 2u);
    // Each name once, in name order: another before twin.
    EXPECT_EQ(holders[0].program, "another");
    EXPECT_EQ(holders[1].program, "twin");
}

TEST_F(HoldersTest, ADeletedExecutableIsNamedWithoutTheDeletedMark) {
    auto program = base::sys::read_file("/bin/sleep");
    ASSERT_TRUE(program.has_value());
    std::string copy = path("napper");
    ASSERT_TRUE(write_file(copy, *program));
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    Program napper("/", {copy, "1000"});
    ASSERT_TRUE(napper.runs_as("napper"));
    // The copy of sleep, told to sleep 1000 seconds, is run and then unlinked, so the kernel's
    // link to its executable carries a deleted mark.
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    // Both fields must read napper, with no deleted mark in either.
    EXPECT_EQ(look(), (std::vector<Holder>{{"napper", "napper"}}));
}

}  // namespace
}  // namespace volimod
