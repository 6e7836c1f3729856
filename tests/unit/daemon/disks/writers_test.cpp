/*
 * Tests how the daemon finds writers on a disk. The first test reads a file-system id out of an
 * overlay file handle. The second spots processes that hold a file of the disk open for writing,
 * or mapped in a way that can write it. It forks into new mount and process namespaces with their
 * own tmpfs and /proc, so only its own children are seen. It reports through exit codes, because
 * assertions made in forked processes would not reach gtest.
 */
#include "daemon/disks/writers.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace volimod {
namespace {

TEST(OverlayHandle, GivesTheFileSystemUnderTheOverlay) {
    const std::vector<unsigned char> uuid = {0xef, 0xf2, 0xfd, 0x21, 0x7b, 0xd3, 0x48, 0x29,
                                             0xba, 0x6d, 0xf8, 0xf2, 0xfd, 0xe7, 0x21, 0x1a};
    // Each handle is the case's head, then the same 16 uuid bytes, then a fixed tail. When a
    // handle is accepted, the expected id is those uuid bytes.
    auto handle = [&](std::vector<unsigned char> head) {
        head.insert(head.end(), uuid.begin(), uuid.end());
        for (unsigned char byte : {0x22, 0x05, 0x68, 0xf2, 0x06, 0, 0, 0, 0, 0, 0, 0}) head.push_back(byte);
        return head;
    };
    FileSystemId id;
    std::copy(uuid.begin(), uuid.end(), id.begin());
    struct Case {
        const char* what;
        int type;
        std::vector<unsigned char> bytes;
        std::optional<FileSystemId> id;
    };
    const Case cases[] = {
        {"an upper file, padded", 0xf8, handle({0, 0, 0, 0, 0xfb, 0x21, 0x04, 0x01}), id},
        {"a lower origin, padded", 0xf8, handle({0, 0, 0, 0, 0xfb, 0x21, 0x00, 0x01}), id},
        {"unpadded", 0xfb, handle({0, 0xfb, 0x21, 0x04, 0x01}), id},
        {"another file system's handle", 1, handle({0, 0, 0, 0, 0xfb, 0x21, 0x04, 0x01}), std::nullopt},
        {"a wrong magic", 0xf8, handle({0, 0, 0, 0, 0xfa, 0x21, 0x04, 0x01}), std::nullopt},
        {"cut short", 0xf8, {0, 0, 0, 0, 0xfb, 0x21, 0x04, 0x01, 0xef}, std::nullopt},
    };
    // The type is passed apart from the bytes. The padded head with any other type, a changed head
    // byte, or bytes cut short all give nothing.
    for (const Case& c : cases) EXPECT_EQ(overlay_handle_file_system(c.type, c.bytes), c.id) << c.what;
}

// A file system and processes of the test's own (a tmpfs and a fresh /proc
// in private mount and process namespaces, which need root): no other
// program writes to it, and every process's memory map can be read.
TEST(Writers, MappingsForWritingAndFilesOpenForWritingAreSeen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    // Everything runs in a forked child, so the unshared namespaces and mounts never touch the
    // gtest process.
    pid_t outer = ::fork();
    if (outer == 0) {
        // After unshare with CLONE_NEWPID, the caller stays in its old process namespace. Only its
        // next child becomes the first process of the new one, which is why a second fork follows.
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) ::_exit(2);
        pid_t tester = ::fork();
        if (tester != 0) {
            int status = 0;
            ::waitpid(tester, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
        }
        char pattern[] = "/tmp/volimo-writers-XXXXXX";
        // Making every mount private first keeps the new /proc and tmpfs from spreading to the
        // host. The fresh /proc lists only this namespace's processes.
        if (!::mkdtemp(pattern) || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", 0, nullptr) != 0 ||
            ::mount("volimo-test", pattern, "tmpfs", 0, "size=16m") != 0)
            ::_exit(2);
        std::string file = std::string(pattern) + "/mapped";
        std::ofstream(file) << std::string(4096, 'x');
        struct stat st;
        ::stat(pattern, &st);
        int root = ::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The disk is named both by its device and by the id read from its root directory.
        DiskFiles disk{DiskDevice::of(st.st_dev), file_system_id(root)};
        auto seen = [&] { return look_for_writers(disk); };
        // Before any program starts, the file must show no writers.
        if (seen() != Writing::none) ::_exit(3);

        // Each program writes one byte to this pipe once its open and mapping are in place. The
        // tester blocks on that byte, so the check never runs too early.
        int ready[2];
        if (::pipe(ready) != 0) ::_exit(2);
        // A program that opens the file, maps it as told, keeps the file
        // open or not, and waits.
        auto program = [&](int open_flags, int protection, int flags, bool keep_open) {
            pid_t pid = ::fork();
            if (pid == 0) {
                int fd = ::open(file.c_str(), open_flags);
                // A flags value of 0 means no mapping, only the open file.
                if (flags) {
                    void* map = ::mmap(nullptr, 4096, protection, flags, fd, 0);
                    if (map == MAP_FAILED) ::_exit(1);
                }
                // A mapping stays in place after its file is closed, so those rows can be seen
                // only through the mapping.
                if (!keep_open) ::close(fd);
                char byte = 1;
                (void)!::write(ready[1], &byte, 1);
                ::pause();
                ::_exit(0);
            }
            char byte;
            (void)!::read(ready[0], &byte, 1);
            return pid;
        };
        auto end = [](pid_t pid) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        };
        struct Case {
            int open_flags, protection, flags;
            bool keep_open;
            Writing writing;
            int fault;
        };
        // A read-only shared map and a private writable map count as no writer. A shared map of a
        // file opened read-write counts as mapped even without PROT_WRITE. An open file for
        // writing without a map counts as open.
        const Case cases[] = {
            {O_RDONLY, PROT_READ, MAP_SHARED, true, Writing::none, 4},               // read only
            {O_RDWR, PROT_READ | PROT_WRITE, MAP_PRIVATE, false, Writing::none, 5},  // private
            {O_RDWR, PROT_READ | PROT_WRITE, MAP_SHARED, false, Writing::mapped, 6},
            {O_RDWR, PROT_READ, MAP_SHARED, false, Writing::mapped, 7},  // may be made writable
            {O_RDWR, 0, 0, true, Writing::open, 8},
            {O_WRONLY | O_APPEND, 0, 0, true, Writing::open, 9},
        };
        for (const Case& c : cases) {
            pid_t pid = program(c.open_flags, c.protection, c.flags, c.keep_open);
            auto writing = seen();
            // The program is killed before the comparison, so a failing row does not leave it
            // running.
            end(pid);
            if (writing != c.writing) ::_exit(c.fault);
        }
        // With every program gone, writers_of must also find no writer.
        if (writers_of(disk, 0) != Writing::none) ::_exit(10);
        ::umount2(pattern, MNT_DETACH);
        ::rmdir(pattern);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(outer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 3: seen before any program, 4 to 9: the case of that row answered
    // otherwise, 10: still seen after every program ended.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace volimod
