// The suite's private world: a mount namespace whose /run, /var/lib/volimo,
// /media and /tmp are fresh tmpfs, and a user database with the test users.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.h"
#include "tests/e2e/harness/harness.h"

namespace e2e {

namespace {

bool fail(const std::string& what) {
    std::fprintf(stderr, "e2e: %s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

bool mount_tmpfs(const char* path, const char* mode) {
    std::string options = fmt::format("mode={}", mode);
    if (::mount("e2e", path, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return fail(fmt::format("tmpfs over {}", path));
    return true;
}

bool is_folder(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// /var/lib/volimo may not exist on the host; then the tmpfs goes over /var/lib
// (hiding it from the suite) so the folder is made only inside the namespace.
bool private_state_folder() {
    if (!is_folder("/var/lib/volimo")) {
        if (!mount_tmpfs("/var/lib", "0755")) return false;
        if (::mkdir("/var/lib/volimo", 0755) != 0) return fail("mkdir /var/lib/volimo");
    }
    return mount_tmpfs("/var/lib/volimo", "0755");
}

const std::vector<const User*>& test_users() {
    static const std::vector<const User*> users{&vtest1, &vtest2, &vtest_space};
    return users;
}

std::string group_name(const User& user) {
    // A group name with a space would trip tools that parse "user:group".
    return user.name == vtest_space.name ? "vtest3" : user.name;
}

// Copies `path` into the scratch folder with `extra` appended and binds the
// copy over the original, inside the namespace only.
bool private_copy(const char* path, const std::string& extra) {
    auto content = read_file(path);
    if (!content) return fail(fmt::format("read {}", path));
    if (!content->empty() && content->back() != '\n') content->push_back('\n');
    std::string copy = fmt::format("{}/{}", kScratch, std::strrchr(path, '/') + 1);
    if (!write_file(copy, *content + extra, 0644)) return fail(fmt::format("write {}", copy));
    if (::mount(copy.c_str(), path, nullptr, MS_BIND, nullptr) != 0)
        return fail(fmt::format("bind {} over {}", copy, path));
    return true;
}

bool make_home(const User& user) {
    if (::mkdir(user.home.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("mkdir {}", user.home));
    if (::chown(user.home.c_str(), user.uid, user.gid) != 0)
        return fail(fmt::format("chown {}", user.home));
    return true;
}

bool add_users() {
    std::string passwd, group;
    for (const User* user : test_users()) {
        passwd += fmt::format("{}:x:{}:{}:e2e test user:{}:/bin/sh\n", user->name, user->uid,
                              user->gid, user->home);
        group += fmt::format("{}:x:{}:\n", group_name(*user), user->gid);
    }
    if (!private_copy("/etc/passwd", passwd) || !private_copy("/etc/group", group)) return false;
    if (::mkdir("/tmp/home", 0755) != 0) return fail("mkdir /tmp/home");
    if (!make_home(root)) return false;
    for (const User* user : test_users())
        if (!make_home(*user)) return false;
    return true;
}

// The built programs, opened before the private mounts could hide them.
struct Built {
    base::Fd volimod;
    base::Fd volimo;
};

bool open_built(Built& built) {
    built.volimod.reset(::open(VOLIMOD_PATH, O_RDONLY | O_CLOEXEC));
    built.volimo.reset(::open(VOLIMO_PATH, O_RDONLY | O_CLOEXEC));
    if (!built.volimod || !built.volimo) return fail("opening the built programs");
    return true;
}

bool copy_program(int from, const char* to) {
    base::Fd out(::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (!out) return fail(fmt::format("creating {}", to));
    struct stat st{};
    if (::fstat(from, &st) != 0) return fail("fstat");
    off_t offset = 0;
    while (offset < st.st_size) {
        ssize_t sent = ::sendfile(out.get(), from, &offset, static_cast<size_t>(st.st_size - offset));
        if (sent <= 0) return fail(fmt::format("copying {}", to));
    }
    return true;
}

bool private_world() {
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("making / private");
    if (!mount_tmpfs("/run", "0755") || !private_state_folder() || !mount_tmpfs("/media", "0755") ||
        !mount_tmpfs("/tmp", "1777"))
        return false;
    // The suite's own process namespace shows in /proc: the daemon looks at
    // every process there (who holds a disk, who maps its files), and the
    // machine's other processes are none of the suite's business.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return fail("mounting /proc");
    if (::mkdir("/run/media", 0755) != 0) return fail("mkdir /run/media");
    if (::mkdir(kScratch, 0755) != 0) return fail(fmt::format("mkdir {}", kScratch));
    if (::mkdir("/run/e2e/bin", 0755) != 0) return fail("mkdir /run/e2e/bin");
    return add_users();
}

}  // namespace

int run_suite(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::geteuid() != 0) {
        std::puts("skipped: the end-to-end suites need root");
        return 77;
    }
    // The folders the suite makes, and the daemon it starts, take their
    // modes as on a usual machine, whatever umask the caller runs with.
    ::umask(022);
    // The tests run as the first process of a process namespace of their
    // own; the daemon and every program they start live in it, and end
    // with it.
    if (::unshare(CLONE_NEWPID) != 0) {
        fail("unshare(CLONE_NEWPID)");
        return 1;
    }
    std::fflush(nullptr);
    pid_t first = ::fork();
    if (first < 0) {
        fail("fork");
        return 1;
    }
    if (first > 0) {
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    Built built;
    if (!open_built(built) || !private_world() || !copy_program(built.volimod.get(), kVolimodPath) ||
        !copy_program(built.volimo.get(), kVolimoPath))
        return 1;
    // A program that closes its input early must not end the suite; children
    // get the default back before they run anything.
    ::signal(SIGPIPE, SIG_IGN);
    int result = RUN_ALL_TESTS();
    if (volimod().running()) {
        int status = volimod().stop(SIGTERM);
        if (status != 0) {
            std::fprintf(stderr, "e2e: volimod ended with status %d at the end of the suite\n", status);
            if (result == 0) result = 1;
        }
    }
    return result;
}

}  // namespace e2e
