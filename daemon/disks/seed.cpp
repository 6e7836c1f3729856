/*
 * Runs the daemon's own program as a given user in a child process to check or copy a seed folder,
 * and also holds that child's side of the work. run_own_program prepares everything before fork:
 * the groups, /dev/null, an output pipe, a report pipe and an optional handed descriptor. The
 * child in start_child then only makes system calls until exec. In the child, run_seed_mode
 * dispatches to check_mode or copy_mode and prints one JSON line, which check_seed and copy_seed
 * read back in the daemon. copy_mode copies into descriptor 3, the disk root handed over.
 */
#include "daemon/disks/seed.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/magic.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "base/listing.h"
#include "base/retry.h"
#include "base/sys.h"
#include "daemon/disks/home_rules.h"

namespace volimod {

namespace {

using base::Fd;
using base::Result;
using namespace std::chrono_literals;

constexpr const char* kOwnProgram = "/proc/self/exe";
constexpr size_t kMostOutput = 65536;
constexpr long kFuseMagic = 0x65735546;

std::string json_text(std::string_view text) {
    // Encodes text as a JSON string. Invalid UTF-8 is replaced instead of throwing, so any error
    // text can be sent back.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- The runner, in the daemon ------------------------------------------

}  // namespace

// getgrouplist may reach a network directory and allocates: never between
// fork and exec.
std::vector<gid_t> groups_of(const RunUser& user) {
    // A name containing a NUL would be cut short by c_str and look up another user, so only the
    // primary group is used.
    if (user.name.find('\0') != std::string::npos) return {user.gid};
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        // When the buffer is too small, getgrouplist sets count to the number it needs. The buffer
        // grows to at least that number, or doubles, and a count above 65536 gives up with only
        // the primary group.
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return groups;
        }
        if (count > 65536) return {user.gid};
        groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
    }
}

namespace {

// Keeps the child's own descriptors clear of 0 to 3, which it fills.
Result<Fd> above_three(Fd fd) {
    // start_child overwrites descriptors 0 to 3 with dup2, so a plan descriptor sitting there
    // would be lost before it is used.
    if (fd.get() > 3) return fd;
    return base::sys::duplicate(fd.get(), 4);
}

struct ChildPlan {
    const char* const* argv;
    const std::vector<gid_t>* groups;
    uid_t uid;
    gid_t gid;
    pid_t daemon;
    int null_device;
    int output;
    int handed;  // -1: none
    int report;  // tells the daemon why the program could not be started
};

[[noreturn]] void cannot_start(int report, int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

// Closes every descriptor from first upward except keep, using close_range on either side of the
// kept one. If close_range fails, it closes them one by one up to 65535. Example: first 4 and keep
// 9 close 4 to 8 and everything from 10 up.
void close_from(unsigned first, int keep) {
    unsigned kept = static_cast<unsigned>(keep);
    bool closed = (kept <= first || base::sys::close_range(first, kept - 1, 0) == 0) &&
                  base::sys::close_range(std::max(first, kept + 1), ~0u, 0) == 0;
    if (closed) return;
    for (unsigned fd = first; fd <= 65535; ++fd)
        if (fd != kept) ::close(static_cast<int>(fd));
}

// Between fork and exec: system calls only, everything prepared before.
// The credentials are set with raw system calls: the C library's wrappers
// would try to reach threads that the child does not have.
[[noreturn]] void start_child(const ChildPlan& plan) {
    // Standard input and standard error go to /dev/null and standard output to the pipe. The
    // working directory becomes "/", so no folder of the daemon stays in use.
    if (::dup2(plan.null_device, 0) < 0 || ::dup2(plan.output, 1) < 0 || ::dup2(plan.null_device, 2) < 0 ||
        ::chdir("/") < 0)
        cannot_start(plan.report, errno);
    // Descriptor 3 is the target that copy_mode writes into. When the handed descriptor already is
    // 3, only close-on-exec is cleared, because dup2 onto itself leaves the flag set.
    if (plan.handed == 3) {
        if (::fcntl(3, F_SETFD, 0) < 0) cannot_start(plan.report, errno);
    } else if (plan.handed >= 0 && ::dup2(plan.handed, 3) < 0) {
        cannot_start(plan.report, errno);
    }
    // The report pipe stays open. Being close-on-exec, it closes when exec succeeds, which is how
    // the daemon tells a start from a failure.
    close_from(plan.handed >= 0 ? 4 : 3, plan.report);
    // The order is groups, then group, then user, because after setuid the child could no longer
    // change its groups or its group.
    if (::syscall(SYS_setgroups, plan.groups->size(), plan.groups->data()) < 0 ||
        ::syscall(SYS_setgid, plan.gid) < 0 || ::syscall(SYS_setuid, plan.uid) < 0)
        ::_exit(127);
    // The death signal is asked for before the parent check, so a daemon exiting at any moment is
    // caught by one or the other.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ::_exit(127);
    if (::getppid() != plan.daemon) ::_exit(127);  // the daemon went before the signal was set
    const char* no_environment[] = {nullptr};
    ::execve(kOwnProgram, const_cast<char* const*>(plan.argv), const_cast<char* const*>(no_environment));
    cannot_start(plan.report, errno);
}

base::Error not_run(int err) {
    return base::Error{fmt::format("the daemon's own program cannot be run: {}", base::system_error_text(err)), err};
}

// Whatever the child wrote before it ended, up to the cap.
std::string read_output(Fd pipe) {
    std::string output;
    (void)base::sys::add_status_flags(pipe.get(), O_NONBLOCK);
    char buffer[8192];
    while (output.size() < kMostOutput) {
        auto n = base::sys::read_some(pipe.get(), buffer, std::min(sizeof buffer, kMostOutput - output.size()));
        if (!n || *n == 0) break;
        output.append(buffer, *n);
    }
    return output;
}

void reap(pid_t child) {
    (void)base::sys::waitpid(child, nullptr, 0);
}

Result<std::string> wait_for_child(pid_t child, Fd output, unsigned limit_seconds) {
    auto start = std::chrono::steady_clock::now();
    // Polls with naps that double from 2 ms up to a ceiling of 100 ms: 2, 4, 8 and so on to 64,
    // then 100 each time.
    auto nap = 2ms;
    for (;;) {
        int status = 0;
        auto ended = base::sys::waitpid(child, &status, WNOHANG);
        if (!ended) return base::fail(base::system_error_text(ended.error().code));
        if (*ended == child) return read_output(std::move(output));
        // On timeout the child is killed and reaped before returning, so it leaves no zombie, and
        // its output is dropped.
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(limit_seconds)) {
            ::kill(child, SIGKILL);
            output.reset();
            reap(child);
            return base::fail(fmt::format("it took longer than {} seconds", limit_seconds));
        }
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::milliseconds(100));
    }
}

Result<std::pair<Fd, Fd>> make_pipe() {
    int ends[2];
    // Both ends are close-on-exec, so the child keeps only what it duplicates onto descriptors 0
    // to 3.
    if (::pipe2(ends, O_CLOEXEC) < 0) return base::fail_errno();
    Fd read_end(ends[0]), write_end(ends[1]);
    return std::pair{TRY(above_three(std::move(read_end))), TRY(above_three(std::move(write_end)))};
}

// ---- The child's modes ---------------------------------------------------

constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// Allows opening only beneath the starting folder, on the same mount, with no links followed. An
// entry replaced by a link or a mount point after its statx is refused when opened.
constexpr uint64_t kBeneathOnly = RESOLVE_BENEATH | RESOLVE_NO_XDEV | kNoLinks;

Result<Fd> open_seed(const char* folder) {
    return base::sys::openat2(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kNoLinks);
}

std::optional<std::string> check_mode(const char* folder) {
    // The check answers only when running as a non-root user, so what it can open is what that
    // user can open.
    if (::geteuid() == 0) return "it is not looked at as root";
    if (!folder) return "no folder was given";
    auto seed = open_seed(folder);
    if (!seed) {
        // Error numbers become reasons a user can read. Any number not listed falls back to the
        // system's own text.
        switch (seed.error().code) {
        case ELOOP:
        case ENOTDIR:
        case EXDEV:
            return "it must be a folder, with no links on the way";
        case EACCES:
        case EPERM:
            return "its owner cannot open it";
        case ENOENT:
            return "there is no such folder";
        default:
            return base::system_error_text(seed.error().code);
        }
    }
    auto fs = base::sys::fstatfs(seed->get());
    if (!fs) return base::system_error_text(fs.error().code);
    // The file system type is compared against kFuseMagic, the one type refused here.
    if (fs->f_type == kFuseMagic) return "it is on FUSE, which the daemon does not enter";
    return std::nullopt;
}

// Copies a seed folder by folder. A stop is an error number that ends the
// whole copy; entries that cannot be copied are counted and passed over.
class SeedCopy {
public:
    // The seed's device is kept so that copy_subfolder refuses to enter folders on another device.
    explicit SeedCopy(const struct ::statx& seed) : major_(seed.stx_dev_major), minor_(seed.stx_dev_minor) {}

    // 0, or the error number that stopped the copy.
    int copy_folder(int source, int target, int depth);

    uint64_t copied = 0;
    uint64_t failed = 0;

private:
    int copy_entry(int source, int target, const char* name, int depth);
    int copy_subfolder(int source, int target, const char* name, const struct ::statx& st, int depth);
    int copy_link(int source, int target, const char* name, const struct ::statx& st);
    int copy_file(int source, int target, const char* name, const struct ::statx& st);
    int copy_data(int from, int to);

    uint32_t major_;
    uint32_t minor_;
    std::vector<char> buffer_ = std::vector<char>(8192);
};

int SeedCopy::copy_folder(int source, int target, int depth) {
    int stop = 0;
    // The callback returns false to end the listing at the first stop. Entries that merely fail
    // are counted, and the listing goes on.
    auto listed = base::for_each_entry(source, [&](std::string_view name, unsigned char) {
        stop = copy_entry(source, target, name.data(), depth);
        return stop == 0;
    });
    if (stop != 0) return stop;
    return listed ? 0 : listed.error().code;
}

timespec time_of(const statx_timestamp& t) { return timespec{t.tv_sec, t.tv_nsec}; }

int SeedCopy::copy_entry(int source, int target, const char* name, int depth) {
    auto st = base::sys::statx(source, name, AT_SYMLINK_NOFOLLOW,
                               STATX_TYPE | STATX_MODE | STATX_ATIME | STATX_MTIME);
    // An entry that vanished or cannot be examined counts as failed and does not stop the copy.
    if (!st) return ++failed, 0;
    if (S_ISDIR(st->stx_mode)) return copy_subfolder(source, target, name, *st, depth);
    if (S_ISLNK(st->stx_mode)) return copy_link(source, target, name, *st);
    if (S_ISREG(st->stx_mode)) return copy_file(source, target, name, *st);
    return ++failed, 0;  // devices, FIFOs and sockets are no files to copy
}

int SeedCopy::copy_subfolder(int source, int target, const char* name, const struct ::statx& st, int depth) {
    // A mount inside the seed, or a folder too deep, is not entered.
    if (st.stx_dev_major != major_ || st.stx_dev_minor != minor_ || depth <= 0) return ++failed, 0;
    auto from = base::sys::openat2(source, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathOnly);
    if (!from) return ++failed, 0;
    if (::mkdirat(target, name, 0700) < 0 && errno != EEXIST) return errno;  // an existing folder is merged
    auto to = base::sys::openat2(target, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathOnly);
    if (!to) return to.error().code;
    if (int stop = copy_folder(from->get(), to->get(), depth - 1)) return stop;
    timespec times[2] = {time_of(st.stx_atime), time_of(st.stx_mtime)};
    // The mode and times are set only after the contents are copied, because writing entries into
    // the folder would change its times again.
    if (::fchmod(to->get(), st.stx_mode & 07777) < 0 || ::futimens(to->get(), times) < 0) return errno;
    ++copied;
    return 0;
}

int SeedCopy::copy_link(int source, int target, const char* name, const struct ::statx& st) {
    char link[4097];
    ssize_t n = ::readlinkat(source, name, link, sizeof link);
    // A link target that fills the 4097-byte buffer is counted as failed rather than cut short.
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) return ++failed, 0;
    link[n] = 0;
    if (::symlinkat(link, target, name) < 0) return errno;
    timespec times[2] = {time_of(st.stx_atime), time_of(st.stx_mtime)};
    ::utimensat(target, name, times, AT_SYMLINK_NOFOLLOW);
    ++copied;
    return 0;
}

int SeedCopy::copy_file(int source, int target, const char* name, const struct ::statx& st) {
    auto from = base::sys::open_at(source, name, O_RDONLY | O_NOFOLLOW);
    if (!from) return ++failed, 0;
    // With O_EXCL an existing file is never overwritten and counts as failed. Any other error
    // opening the target stops the whole copy.
    auto to = base::sys::open_at(target, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!to) return to.error().code == EEXIST ? (++failed, 0) : to.error().code;
    if (int err = copy_data(from->get(), to->get())) {
        (void)base::sys::unlinkat(target, name, 0);  // no half-copied file stays on the disk
        // Only a full disk stops the copy. Other data errors fail just this one file.
        return err == ENOSPC ? err : (++failed, 0);
    }
    timespec times[2] = {time_of(st.stx_atime), time_of(st.stx_mtime)};
    if (::fchmod(to->get(), st.stx_mode & 07777) < 0 || ::futimens(to->get(), times) < 0) return errno;
    ++copied;
    return 0;
}

// The kernel copies within itself where it can (the same file system);
// elsewhere the data goes through a buffer.
int SeedCopy::copy_data(int from, int to) {
    for (;;) {
        ssize_t n = base::retry_interrupted(
            [&] { return ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0); });
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        break;
    }
    for (;;) {
        auto n = base::sys::read_some(from, buffer_.data(), buffer_.size());
        if (!n) return n.error().code;
        if (*n == 0) return 0;
        auto written = base::sys::write_all(to, std::string_view(buffer_.data(), *n));
        if (!written) return written.error().code;
    }
}

Seeded copy_mode(const char* folder) {
    if (::geteuid() == 0) return Seeded{0, 0, "the copy does not run as root"};
    if (!folder) return Seeded{0, 0, "no folder was given"};
    auto seed = open_seed(folder);
    if (!seed) return Seeded{0, 0, base::system_error_text(seed.error().code)};
    auto st = base::sys::statx(seed->get(), "", AT_EMPTY_PATH, STATX_TYPE);
    if (!st) return Seeded{0, 0, base::system_error_text(st.error().code)};
    SeedCopy copy(*st);
    // The target is descriptor 3, placed there by start_child from the handed root.
    int stop = copy.copy_folder(seed->get(), 3, 64);
    Seeded seeded{copy.copied, copy.failed, std::nullopt};
    // A full disk gets its own wording, and any other stop gets the system's text.
    if (stop == ENOSPC) seeded.error = "the disk is full";
    else if (stop != 0) seeded.error = base::system_error_text(stop);
    seed->reset();
    ::close(3);
    return seeded;
}

bool full_path(std::string_view folder) {
    // The path must start with "/" and have no ".." component, while "." and empty components are
    // allowed. Example: "/home/u/../x" fails at the "..", and "/home/u/x/" passes.
    if (!folder.starts_with('/')) return false;
    while (!folder.empty()) {
        size_t slash = folder.find('/');
        if (folder.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) break;
        folder.remove_prefix(slash + 1);
    }
    return true;
}

}  // namespace

std::string seeded_json(const Seeded& seeded) {
    // Builds the one line that --copy-seed prints, for example
    // {"copied":12,"failed":1,"error":null}. parse_seeded reads it back in the daemon.
    return fmt::format("{{\"copied\":{},\"failed\":{},\"error\":{}}}", seeded.copied, seeded.failed,
                       seeded.error ? json_text(*seeded.error) : "null");
}

std::optional<Seeded> parse_seeded(std::string_view text) {
    // Parses without exceptions. copied and failed must be unsigned numbers, and an error, when
    // present and not null, must be text.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto copied = json.find("copied");
    auto failed = json.find("failed");
    if (copied == json.end() || failed == json.end() || !copied->is_number_unsigned() ||
        !failed->is_number_unsigned())
        return std::nullopt;
    Seeded seeded{copied->get<uint64_t>(), failed->get<uint64_t>(), std::nullopt};
    if (auto error = json.find("error"); error != json.end() && !error->is_null()) {
        if (!error->is_string()) return std::nullopt;
        seeded.error = error->get<std::string>();
    }
    return seeded;
}

std::optional<std::string> seed_problem(std::string_view seed, const Seeded& seeded) {
    // A stopping error takes precedence over counted failures, and a copy with neither gives no
    // problem.
    if (seeded.error)
        return fmt::format("{} was copied onto it only in part ({} items): {}", seed, seeded.copied, *seeded.error);
    if (seeded.failed > 0)
        return fmt::format("{} items of {} could not be copied onto it: they cannot be read, or are no files",
                           seeded.failed, seed);
    return std::nullopt;
}

Result<std::string> run_own_program(const RunUser& user, std::string_view mode, const std::string& folder,
                                    int handed, unsigned limit_seconds) {
    std::vector<gid_t> groups = groups_of(user);
    Fd handed_copy;
    if (handed >= 0) {
        // The child receives a duplicate, so the caller's descriptor is left untouched. The daemon
        // closes the duplicate once the child is forked.
        auto copy = base::sys::duplicate(handed, 3);
        if (!copy) return base::fail(base::system_error_text(copy.error().code));
        handed_copy = std::move(*copy);
    }
    // An argument ends at its first NUL: the child would look at another folder.
    if (folder.find('\0') != std::string::npos) return std::unexpected(not_run(EINVAL));
    std::string mode_word(mode);
    const char* argv[] = {"volimod", mode_word.c_str(), folder.c_str(), nullptr};

    auto null_device = base::sys::open_at(AT_FDCWD, "/dev/null", O_RDWR);
    if (!null_device) return std::unexpected(not_run(null_device.error().code));
    auto null_above = above_three(std::move(*null_device));
    if (!null_above) return std::unexpected(not_run(null_above.error().code));
    auto output = make_pipe();
    if (!output) return std::unexpected(not_run(output.error().code));
    auto report = make_pipe();
    if (!report) return std::unexpected(not_run(report.error().code));

    // Every value the child needs is placed in plan before fork, and the child only reads it.
    ChildPlan plan{argv, &groups, user.uid, user.gid, ::getpid(), null_above->get(), output->second.get(),
                   handed_copy ? handed_copy.get() : -1, report->second.get()};
    pid_t child = ::fork();
    if (child < 0) return std::unexpected(not_run(errno));
    if (child == 0) start_child(plan);

    // The daemon closes its copies of the write ends. Otherwise the report read below would never
    // see end of file, and the output pipe would not end with the child.
    output->second.reset();
    report->second.reset();
    handed_copy.reset();
    null_above->reset();
    // The report pipe closes at the program's start; a number on it is why
    // the program could not be started.
    int err = 0;
    // A whole int on the report pipe means exec did not happen, so the child is reaped and that
    // error returned. End of file means exec succeeded.
    if (base::sys::read_some(report->first.get(), &err, sizeof err) == sizeof err) {
        reap(child);
        return std::unexpected(not_run(err));
    }
    return wait_for_child(child, std::move(output->first), limit_seconds);
}

std::optional<protocol::Problem> check_seed(const RunUser& user, const std::string& folder) {
    if (!full_path(folder)) return protocol::problem::SeedInvalid{"it needs a full path"};
    // Copied onto a disk, keys would outlive their folder's care: a disk's
    // files are saved by the daemon, and a disk open to all shows them to
    // everyone. The path has no links on the way (the copy follows none).
    if (seed_holds_keys(folder, user.uid))
        return protocol::problem::SeedInvalid{"it holds keys or passwords, which stay where they are"};
    // The child prints null when the folder is fine, or a JSON string with the reason. Any other
    // output is reported as a folder that could not be looked at.
    auto output = run_own_program(user, "--check-seed", folder, -1, kCheckSeconds);
    if (!output) return protocol::problem::SeedInvalid{output.error().message};
    auto json = nlohmann::json::parse(*output, nullptr, false);
    if (!json.is_discarded() && json.is_null()) return std::nullopt;
    if (!json.is_discarded() && json.is_string()) return protocol::problem::SeedInvalid{json.get<std::string>()};
    return protocol::problem::SeedInvalid{"it could not be looked at"};
}

std::optional<std::string> copy_seed(const RunUser& user, const std::string& seed, int root) {
    // An empty seed means nothing to copy and no problem.
    if (seed.empty()) return std::nullopt;
    // A startup entry from before keys were kept from seeds copies none.
    if (seed_holds_keys(seed, user.uid))
        return fmt::format("{} was not copied onto it: it holds keys or passwords", seed);
    Seeded seeded;
    // The disk root is handed over and becomes descriptor 3 in the child, which copies into it.
    auto output = run_own_program(user, "--copy-seed", seed, root, kCopySeconds);
    // Whether the run failed or its output cannot be parsed, seed_problem still receives a Seeded
    // that carries an error, so such cases always end in a problem text.
    if (!output) seeded.error = output.error().message;
    else if (auto parsed = parse_seeded(*output)) seeded = *parsed;
    else seeded.error = "the copy ended without telling what it did";
    return seed_problem(seed, seeded);
}

bool is_seed_mode(int argc, char** argv) {
    if (argc < 2) return false;
    std::string_view mode = argv[1];
    return mode == "--check-seed" || mode == "--copy-seed";
}

int run_seed_mode(int argc, char** argv) {
    // A missing folder argument reaches the modes as null, and both answer it with a reason.
    const char* folder = argc >= 3 ? argv[2] : nullptr;
    std::string line;
    if (std::string_view(argv[1]) == "--check-seed") {
        auto answer = check_mode(folder);
        line = answer ? json_text(*answer) : "null";
    } else {
        line = seeded_json(copy_mode(folder));
    }
    line += '\n';
    (void)base::sys::write_all(1, line);
    // The exit status is 0 whenever the line is attempted, because the printed answer, not the
    // status, carries the result.
    return 0;
}

}  // namespace volimod
