// Reads the [Service] settings of the daemon's unit and builds, before the
// fork, everything the child needs to enter the same sandbox: the limits, the
// capability bounding set and one seccomp program for the settings systemd
// implements with seccomp, written here the way systemd filters those calls.
#include "tests/e2e/harness/unit_sandbox.h"

#include <algorithm>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace e2e {

namespace {

#if defined(__x86_64__)
// The value that seccomp_data.arch holds for calls made with the native calling convention.
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the harness knows the seccomp architecture of x86-64 and arm64 only"
#endif
// x32 calls on x86-64 report the native arch but carry this bit in their call number, so the
// native-only check has to look at the number as well.
constexpr uint32_t kX32Bit = 0x40000000;

// Settings that need no simulation here, or that systemd alone can apply,
// and why.
const std::map<std::string, std::string, std::less<>> not_simulated = {
    {"Type", "the harness waits for READY=1 as systemd does for Type=notify"},
    {"ExecStart", "the harness runs the volimod of this build"},
    {"KillMode", "the harness stops the daemon itself"},
    {"TimeoutStopSec", "the harness stops the daemon itself"},
    {"Restart", "a daemon that ends is a failed test here"},
    // What systemd alone can apply: the system tests (tests/system) run the
    // packaged daemon under them on a machine booted with systemd.
    {"SystemCallFilter",
     "systemd's groups of calls are lists of its own, which change with its version: "
     "a copy here would test the copy, not the unit"},
    {"SystemCallErrorNumber", "goes with SystemCallFilter="},
    {"ProtectClock", "a device policy, a cgroup program, besides refusing the calls that set the clock"},
    {"DevicePolicy", "a cgroup program over device nodes"},
    {"IPAddressDeny", "a cgroup program over IP traffic; RestrictAddressFamilies= already refuses IP sockets"},
    {"ProtectHostname", "a namespace of the host name's own besides refusing the calls that set it"},
};

// Names accepted in RestrictAddressFamilies=; AF_LOCAL maps to the same number as AF_UNIX, and any
// other name makes the unit an error.
const std::map<std::string, int, std::less<>> address_families = {
    {"AF_UNIX", AF_UNIX}, {"AF_LOCAL", AF_UNIX}, {"AF_NETLINK", AF_NETLINK}, {"AF_INET", AF_INET},
    {"AF_INET6", AF_INET6}, {"AF_PACKET", AF_PACKET},
};

// Names accepted in CapabilityBoundingSet=; any other name makes the unit an error.
const std::map<std::string, int, std::less<>> capability_numbers = {
    {"CAP_CHOWN", CAP_CHOWN}, {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
    {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH}, {"CAP_FOWNER", CAP_FOWNER}, {"CAP_FSETID", CAP_FSETID},
    {"CAP_KILL", CAP_KILL}, {"CAP_SETGID", CAP_SETGID}, {"CAP_SETUID", CAP_SETUID}, {"CAP_SETPCAP", CAP_SETPCAP},
    {"CAP_LINUX_IMMUTABLE", CAP_LINUX_IMMUTABLE}, {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
    {"CAP_NET_BROADCAST", CAP_NET_BROADCAST}, {"CAP_NET_ADMIN", CAP_NET_ADMIN}, {"CAP_NET_RAW", CAP_NET_RAW},
    {"CAP_IPC_LOCK", CAP_IPC_LOCK}, {"CAP_IPC_OWNER", CAP_IPC_OWNER}, {"CAP_SYS_MODULE", CAP_SYS_MODULE},
    {"CAP_SYS_RAWIO", CAP_SYS_RAWIO}, {"CAP_SYS_CHROOT", CAP_SYS_CHROOT}, {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
    {"CAP_SYS_PACCT", CAP_SYS_PACCT}, {"CAP_SYS_ADMIN", CAP_SYS_ADMIN}, {"CAP_SYS_BOOT", CAP_SYS_BOOT},
    {"CAP_SYS_NICE", CAP_SYS_NICE}, {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE}, {"CAP_SYS_TIME", CAP_SYS_TIME},
    {"CAP_SYS_TTY_CONFIG", CAP_SYS_TTY_CONFIG}, {"CAP_MKNOD", CAP_MKNOD}, {"CAP_LEASE", CAP_LEASE},
    {"CAP_AUDIT_WRITE", CAP_AUDIT_WRITE}, {"CAP_AUDIT_CONTROL", CAP_AUDIT_CONTROL},
    {"CAP_SETFCAP", CAP_SETFCAP}, {"CAP_MAC_OVERRIDE", CAP_MAC_OVERRIDE}, {"CAP_MAC_ADMIN", CAP_MAC_ADMIN},
    {"CAP_SYSLOG", CAP_SYSLOG}, {"CAP_WAKE_ALARM", CAP_WAKE_ALARM}, {"CAP_BLOCK_SUSPEND", CAP_BLOCK_SUSPEND},
    {"CAP_AUDIT_READ", CAP_AUDIT_READ}, {"CAP_PERFMON", CAP_PERFMON}, {"CAP_BPF", CAP_BPF},
    {"CAP_CHECKPOINT_RESTORE", CAP_CHECKPOINT_RESTORE},
};

// Leading spaces and tabs are cut, and trailing ones along with \r so that CRLF unit files read
// the same; "  a b \r" gives "a b", and a blank line gives "".
std::string trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string> words_of(const std::string& value) {
    std::vector<std::string> words;
    std::istringstream in(value);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Four spellings each for true and false; anything else is an error naming key=value.
std::expected<bool, std::string> boolean(const std::string& key, const std::string& value) {
    if (value == "yes" || value == "true" || value == "on" || value == "1") return true;
    if (value == "no" || value == "false" || value == "off" || value == "0") return false;
    return std::unexpected(key + "=" + value + " is no boolean");
}

sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }
// The error is masked to SECCOMP_RET_DATA, so only its low bits reach the caller as errno.
sock_filter give_errno(int error) { return statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)); }
sock_filter allow() { return statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }

// One system call's rule: its argument (the low 32 bits, masked when a mask is
// given) compared with `values`; a match allows the call when `listed_allow`,
// else refuses it with `error`, and everything else the other way round.
void add_rule(std::vector<sock_filter>& program, long number, int argument, uint32_t mask,
              const std::vector<uint32_t>& values, bool listed_allow, int error) {
    // The body is laid out as: load the argument, an optional AND, one JEQ per value, then two
    // returns. A failed match falls through to the first return, and a match jumps to the second.
    // With values {A, B}, a match on A jumps 2 and a match on B jumps 1, both landing on the
    // second return.
    std::vector<sock_filter> body;
    // Each argument slot in seccomp_data is 8 bytes wide; a 32-bit word load takes one word of it.
    body.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 8 * argument));
    if (mask != 0) body.push_back(statement(BPF_ALU | BPF_AND | BPF_K, mask));
    for (size_t i = 0; i < values.size(); ++i)
        body.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, values[i], static_cast<uint8_t>(values.size() - i), 0));
    body.push_back(listed_allow ? give_errno(error) : allow());
    body.push_back(listed_allow ? allow() : give_errno(error));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // A different call number jumps over the whole body and on to the next rule; the body must
    // therefore stay within 255 instructions.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0,
                           static_cast<uint8_t>(body.size())));
    program.insert(program.end(), body.begin(), body.end());
}

// One system call refused with `error` when its argument has any of `bits`.
void add_bits_rule(std::vector<sock_filter>& program, long number, int argument, uint32_t bits, int error) {
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // A different call skips the four instructions of this rule.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 4));
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 8 * argument));
    // If any of the bits is set, control falls through to the errno return; otherwise it skips one
    // instruction to the allow.
    program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    program.push_back(give_errno(error));
    program.push_back(allow());
}

// A system call refused outright.
void add_refusal(std::vector<sock_filter>& program, long number, int error) {
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // Any other call skips the errno return and goes on to the next rule.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    program.push_back(give_errno(error));
}

// The namespace kinds that RestrictNamespaces= governs; bits outside this set are never refused by
// the namespace rules.
constexpr uint32_t kNamespaceFlags = CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID |
                                     CLONE_NEWUSER | CLONE_NEWUTS;

struct SeccompSettings {
    // nullopt leaves namespaces unrestricted, while 0 refuses every kind.
    std::optional<uint32_t> namespaces;  // the namespace kinds allowed
    bool native_only = false;
    bool lock_personality = false;
    bool restrict_realtime = false;
    bool deny_write_execute = false;
    // Numbers of the allowed socket families for socket's first argument.
    std::vector<uint32_t> families;  // empty: every family
};

// With no setting asked for, the program is empty and enter_sandbox installs no filter.
std::vector<sock_filter> seccomp_program(const SeccompSettings& s) {
    if (!s.native_only && !s.lock_personality && !s.restrict_realtime && !s.deny_write_execute &&
        s.families.empty() && !s.namespaces)
        return {};
    std::vector<sock_filter> program;
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A native call jumps over the return. A foreign arch is killed when native_only is set and
    // otherwise allowed outright, so every rule below applies to native calls only.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
    program.push_back(s.native_only ? statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS) : allow());
    if (s.native_only) {
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        // A call number at or above the x32 bit falls through to the kill; a lower one skips it.
        program.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
        program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    // socket with a family outside the list fails with EAFNOSUPPORT; the other arguments are not
    // looked at.
    if (!s.families.empty()) add_rule(program, SYS_socket, 0, 0, s.families, true, EAFNOSUPPORT);
    if (s.namespaces) {
        // As systemd does it: the flags of unshare and clone are looked at,
        // setns must name an allowed kind, clone3 (whose flags a filter cannot
        // read) is refused as missing so that the C library falls back to clone.
        const uint32_t refused = kNamespaceFlags & ~*s.namespaces;
        add_bits_rule(program, SYS_unshare, 0, refused, EPERM);
        add_bits_rule(program, SYS_clone, 0, refused, EPERM);
        add_refusal(program, SYS_clone3, ENOSYS);
        std::vector<uint32_t> allowed;
        // Walks all 32 bits until the shift overflows to 0, listing each allowed kind on its own,
        // since setns's second argument names a single kind. An nstype of 0 is not in the list and
        // is refused.
        for (uint32_t bit = 1; bit != 0; bit <<= 1)
            if (bit & *s.namespaces & kNamespaceFlags) allowed.push_back(bit);
        add_rule(program, SYS_setns, 1, 0, allowed, true, EPERM);
    }
    // Only 0 and 0xffffffff pass; 0xffffffff just reads the current personality, and any other
    // value gets EPERM.
    if (s.lock_personality) add_rule(program, SYS_personality, 0, 0, {0, 0xffffffff}, true, EPERM);
    if (s.restrict_realtime)
        add_rule(program, SYS_sched_setscheduler, 1, ~static_cast<uint32_t>(SCHED_RESET_ON_FORK),
                 {SCHED_FIFO, SCHED_RR, 6 /* SCHED_DEADLINE */}, false, EPERM);
    if (s.deny_write_execute) {
        // mmap is refused only when its protection has both write and execute set; mprotect,
        // pkey_mprotect and shmat below are refused for any execute bit.
        add_rule(program, SYS_mmap, 2, PROT_WRITE | PROT_EXEC, {PROT_WRITE | PROT_EXEC}, false, EPERM);
        add_rule(program, SYS_mprotect, 2, PROT_EXEC, {PROT_EXEC}, false, EPERM);
        add_rule(program, SYS_pkey_mprotect, 2, PROT_EXEC, {PROT_EXEC}, false, EPERM);
        add_rule(program, SYS_shmat, 2, SHM_EXEC, {SHM_EXEC}, false, EPERM);
    }
    // Whatever no rule refused is allowed.
    program.push_back(allow());
    return program;
}

// The running kernel's highest capability number sizes the drop list, so capabilities that the
// table cannot name are never kept and are dropped.
int last_capability() {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int last = CAP_LAST_CAP;
    in >> last;
    return last;
}

}  // namespace

// Only lines in the [Service] section are read; blank lines and lines starting with # or ; are
// skipped, and any line starting with [ changes the section. The first bad line ends the read with
// its error.
std::expected<UnitSandbox, std::string> read_unit_sandbox(const std::string& unit_path) {
    std::ifstream in(unit_path);
    if (!in) return std::unexpected(unit_path + " cannot be read");
    UnitSandbox sandbox;
    sandbox.umask = 0022;  // systemd's default for services
    SeccompSettings seccomp;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        if (line.starts_with('[')) {
            section = line;
            continue;
        }
        if (section != "[Service]") continue;
        size_t equals = line.find('=');
        // A [Service] line without '=' fails the whole read.
        if (equals == std::string::npos) return std::unexpected("\"" + line + "\" is no setting");
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        auto flag = [&](bool& into) -> std::expected<void, std::string> {
            auto parsed = boolean(key, value);
            if (!parsed) return std::unexpected(parsed.error());
            into = *parsed;
            return {};
        };
        std::expected<void, std::string> done;
        // Keys in not_simulated are accepted and ignored.
        if (not_simulated.contains(key)) {
        } else if (key == "NoNewPrivileges") {
            done = flag(sandbox.no_new_privileges);
        } else if (key == "LockPersonality") {
            done = flag(seccomp.lock_personality);
        } else if (key == "RestrictRealtime") {
            done = flag(seccomp.restrict_realtime);
        } else if (key == "MemoryDenyWriteExecute") {
            done = flag(seccomp.deny_write_execute);
        } else if (key == "SystemCallArchitectures") {
            if (value != "native") return std::unexpected("SystemCallArchitectures=" + value + " is not simulated");
            seccomp.native_only = true;
        } else if (key == "RestrictNamespaces") {
            const std::map<std::string, uint32_t, std::less<>> kinds = {
                {"cgroup", CLONE_NEWCGROUP}, {"ipc", CLONE_NEWIPC}, {"net", CLONE_NEWNET}, {"mnt", CLONE_NEWNS},
                {"pid", CLONE_NEWPID}, {"user", CLONE_NEWUSER}, {"uts", CLONE_NEWUTS}};
            uint32_t allowed = 0;
            // "yes" keeps allowed at 0, refusing every kind; otherwise the value must be a list of
            // allowed kinds, and any other word, "no" included, is reported as not simulated.
            if (value != "yes") {
                for (const std::string& name : words_of(value)) {
                    auto found = kinds.find(name);
                    if (found == kinds.end()) return std::unexpected("RestrictNamespaces=" + value + " is not simulated");
                    allowed |= found->second;
                }
            }
            seccomp.namespaces = allowed;
        } else if (key == "RestrictAddressFamilies") {
            // Families accumulate across repeated settings; an empty value adds none, and an empty
            // list adds no socket rule.
            for (const std::string& name : words_of(value)) {
                auto found = address_families.find(name);
                if (found == address_families.end())
                    return std::unexpected("RestrictAddressFamilies: " + name + " is not simulated");
                seccomp.families.push_back(static_cast<uint32_t>(found->second));
            }
        } else if (key == "CapabilityBoundingSet") {
            // Every capability up to the kernel's last that is not named goes to the drop list;
            // CAP_SYS_ADMIN alone drops every number except 21. A repeated setting replaces the
            // list rather than adding to it.
            std::vector<bool> kept(static_cast<size_t>(last_capability()) + 1, false);
            for (const std::string& name : words_of(value)) {
                auto found = capability_numbers.find(name);
                if (found == capability_numbers.end())
                    return std::unexpected("CapabilityBoundingSet: " + name + " is not known here");
                if (static_cast<size_t>(found->second) < kept.size()) kept[static_cast<size_t>(found->second)] = true;
            }
            sandbox.capabilities_to_drop.clear();
            for (size_t cap = 0; cap < kept.size(); ++cap)
                if (!kept[cap]) sandbox.capabilities_to_drop.push_back(static_cast<int>(cap));
        } else if (key == "LimitNOFILE") {
            // "4096:8192" sets soft 4096 and hard 8192, while "4096" sets both; a value stoull
            // rejects, such as "infinity", is an error.
            size_t colon = value.find(':');
            try {
                rlim_t soft = std::stoull(value.substr(0, colon));
                rlim_t hard = colon == std::string::npos ? soft : std::stoull(value.substr(colon + 1));
                sandbox.open_files = rlimit{soft, hard};
            } catch (...) {
                return std::unexpected("LimitNOFILE=" + value + " is not simulated");
            }
        } else if (key == "UMask") {
            // Read as octal, so "0077" gives 077.
            sandbox.umask = static_cast<mode_t>(std::stoul(value, nullptr, 8));
        } else {
            return std::unexpected("the unit's setting " + key +
                                   " is not simulated by the harness: teach tests/e2e/harness/unit_sandbox.cpp");
        }
        if (!done) return std::unexpected(done.error());
    }
    // The program is built once all lines are read, so the order of settings in the file does not
    // change it.
    sandbox.system_call_filter = seccomp_program(seccomp);
    return sandbox;
}

const std::expected<UnitSandbox, std::string>& daemon_unit_sandbox() {
    // Read on the first call only; an error is kept and returned on every later call.
    static const auto sandbox = read_unit_sandbox(VOLIMO_UNIT_PATH);
    return sandbox;
}

// The filter goes in last, so the setrlimit and prctl calls before it are not subject to it. Only
// the bounding set is reduced here, not the effective capabilities.
void enter_sandbox(const UnitSandbox& sandbox) {
    if (sandbox.umask) ::umask(*sandbox.umask);
    // When setrlimit fails, the soft limit is retried clamped to the current hard limit, and the
    // hard limit stays as it is.
    if (sandbox.open_files && ::setrlimit(RLIMIT_NOFILE, &*sandbox.open_files) != 0) {
        // systemd raises the hard limit as PID 1 may; a machine whose root
        // cannot go past its own cap (a container's) gets as close as it allows.
        rlimit capped{};
        if (::getrlimit(RLIMIT_NOFILE, &capped) != 0) ::_exit(126);
        // Asking for 524288 with a hard limit of 65536 gives a soft limit of 65536.
        capped.rlim_cur = std::min(sandbox.open_files->rlim_cur, capped.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &capped) != 0) ::_exit(126);
    }
    for (int cap : sandbox.capabilities_to_drop)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(126);
    if (sandbox.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(126);
    if (!sandbox.system_call_filter.empty()) {
        // The length field is an unsigned short, so the program's size must fit in it.
        sock_fprog program{static_cast<unsigned short>(sandbox.system_call_filter.size()),
                           const_cast<sock_filter*>(sandbox.system_call_filter.data())};
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) ::_exit(126);
    }
}

}  // namespace e2e
