// One user's programs against the looks at other programs' files: a process
// of many threads with many descriptors, and many ejects at once, must not
// get another user's eject refused out of hand, nor make an unchanged kept
// disk of theirs write a copy that rotates an earlier one away.
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::disk_of;
using e2e::vtest1;
using e2e::vtest2;

constexpr uint64_t kMiB = 1048576;
constexpr int kDescriptors = 19000;

std::string what(const Answer& answer) {
    if (auto* refused = std::get_if<answer::Refused>(&answer))
        return fmt::format("{}: {}", code_of(refused->problem), message_of(refused->problem));
    return std::string(kind_of(answer));
}

// The other user's program: `descriptors` open, then `tables` threads that
// each take a file table of their own (unshare), each starting `sharers`
// more threads that share that table. It tells "attacking" in its home
// once every thread runs, and ends when told "end".
constexpr const char* kAttackerCode = R"(
import ctypes, os, sys, threading, time
count, tables, sharers, home = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
first = os.open('/dev/null', os.O_RDONLY)
for _ in range(count - 1): os.dup(first)
libc = ctypes.CDLL(None, use_errno=True)
threading.stack_size(65536)
end = threading.Event()
running = threading.Semaphore(0)
def sharer():
    running.release()
    end.wait()
def owner():
    if libc.unshare(0x400) != 0: os._exit(3)
    for _ in range(sharers): threading.Thread(target=sharer, daemon=True).start()
    running.release()
    end.wait()
for _ in range(tables): threading.Thread(target=owner, daemon=True).start()
for _ in range(tables * (sharers + 1)): running.acquire()
open(os.path.join(home, 'attacking'), 'w').close()
while not os.path.exists(os.path.join(home, 'end')): time.sleep(0.1)
os._exit(0)
)";

class Attacker {
public:
    Attacker(int tables, int sharers) {
        for (const char* what : {"/attacking", "/end"}) ::unlink((vtest2.home + what).c_str());
        thread_ = std::thread([=, this] {
            e2e::RunOptions options;
            options.limit = std::chrono::seconds(300);
            run_ = e2e::run_as(vtest2,
                               {"/usr/bin/python3", "-c", kAttackerCode, std::to_string(kDescriptors),
                                std::to_string(tables), std::to_string(sharers), vtest2.home},
                               options);
        });
    }
    ~Attacker() {
        e2e::write_file(vtest2.home + "/end", "");
        thread_.join();
        EXPECT_EQ(run_.status, 0) << run_.err;
    }
    bool running() {
        return e2e::wait_until([] { return e2e::read_file(vtest2.home + "/attacking").has_value(); },
                               std::chrono::seconds(120));
    }

private:
    std::thread thread_;
    e2e::Run run_;
};

class LookLoad : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
    void TearDown() override { e2e::remove_every_disk(); }

    static Disk make(const e2e::User& user, const std::string& name, bool kept) {
        DiskSpec spec;
        spec.name = name;
        spec.size = 8 * kMiB;
        spec.keep_files = kept;
        return disk_of(e2e::ask(user, request::Create{spec, kept, false}));
    }

    static uint64_t newest_copy(const std::string& name) {
        Answer answer = e2e::ask(vtest1, request::Copies{DiskRef{name}});
        auto* copies = std::get_if<answer::Copies>(&answer);
        EXPECT_NE(copies, nullptr) << what(answer);
        if (!copies || copies->copies.empty()) return 0;
        return copies->copies.front().id.value_or(0);
    }
};

// Five hundred threads that share one file table of their own are one table
// to look at, not five hundred.
TEST_F(LookLoad, ThreadsSharingATableOfTheirOwnAreLookedAtOnce) {
    Disk disk = make(vtest1, "Victim", false);
    e2e::as_user(vtest1, fmt::format("echo note > '{}/note'", disk.mount_point));
    Attacker attacker(1, 499);
    ASSERT_TRUE(attacker.running());
    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Victim"}, false, std::nullopt});
    EXPECT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
}

// Tables of their own in every thread make every look slow. The other user's
// ejects then take no more than their share of the looks, and a look that
// cannot tell (made late, or not made) leaves the walk of file times to
// decide: the unchanged disk writes no copy.
TEST_F(LookLoad, AnotherUsersSlowLooksNeitherTakeEveryLookNorRotateCopies) {
    Disk disk = make(vtest1, "Victim", true);
    e2e::as_user(vtest1, fmt::format("echo note > '{}/note'", disk.mount_point));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(std::holds_alternative<answer::Disk>(e2e::ask(vtest1, request::Save{DiskRef{"Victim"}})));
    uint64_t saved = newest_copy("Victim");
    ASSERT_NE(saved, 0u);
    for (int i = 0; i < 4; ++i) make(vtest2, fmt::format("Slow{}", i), false);

    Attacker attacker(500, 0);
    ASSERT_TRUE(attacker.running());
    std::vector<std::thread> ejects;
    for (int i = 0; i < 4; ++i)
        ejects.emplace_back([i] {
            e2e::ask(vtest2, request::Eject{DiskRef{fmt::format("Slow{}", i)}, false, std::nullopt});
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{"Victim"}, false, std::nullopt});
    EXPECT_NE(what(ejected),
              "failed: earlier looks at the programs' lists have not ended: eject it with --force");
    if (!std::holds_alternative<answer::Done>(ejected)) {
        Answer forced = e2e::ask(vtest1, request::Eject{DiskRef{"Victim"}, true, std::nullopt});
        EXPECT_TRUE(std::holds_alternative<answer::Done>(forced)) << what(forced);
    }
    EXPECT_EQ(newest_copy("Victim"), saved) << "an unchanged disk wrote a copy";
    for (std::thread& eject : ejects) eject.join();
}

}  // namespace

E2E_MAIN()
