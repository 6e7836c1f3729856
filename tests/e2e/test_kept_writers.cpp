// Kept disks and programs that write through shared mappings: such writes
// make no event of the disk's change log, and only the first write to a page
// moves the file's times. Whatever the save that may be spared (the stop
// pass, an eject with --force), the copy holds what the program wrote while
// it still has the file open, whether it mapped the file through the disk's
// own folder, a bind mount or an overlay whose layers lie on the disk.
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::disk_of;
using e2e::vtest1;

constexpr uint64_t kMiB = 1048576;
constexpr const char* kName = "Mapped";
// Where the test mounts another view of the disk's files.
constexpr const char* kView = "/tmp/writers-view";

std::string what(const Answer& answer) {
    if (auto* refused = std::get_if<answer::Refused>(&answer))
        return fmt::format("{}: {}", code_of(refused->problem), message_of(refused->problem));
    return std::string(kind_of(answer));
}

// Files written in the tick of the coarse clock in which a save began count
// as changed anyway; each step waits that tick out, so only the way under
// test can make the save write.
void past_this_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

std::string signal_file(const std::string& what) { return vtest1.home + "/" + what; }
bool signalled(const std::string& what) { return e2e::read_file(signal_file(what)).has_value(); }
void signal(const std::string& what) { ASSERT_TRUE(e2e::write_file(signal_file(what), "", 0644)); }

// The program under test, as the user: opens the file for reading and
// writing, maps it shared and writes "FIRST" through the mapping. With
// "again" it tells "mapped" and, once told "again", writes "SECOND" through
// the same mapping, now writable already. With "msync" it syncs the
// mapping. Then it unmaps, tells "ready" and keeps the file open until
// told "end".
constexpr const char* kWriterCode = R"(
import mmap, os, sys, time
path, home, steps = sys.argv[1], sys.argv[2], sys.argv[3]
def tell(what): open(os.path.join(home, what), 'w').close()
def wait_for(what):
    while not os.path.exists(os.path.join(home, what)): time.sleep(0.02)
fd = os.open(path, os.O_RDWR)
m = mmap.mmap(fd, 4096)
m[0:5] = b'FIRST'
if 'again' in steps:
    tell('mapped')
    wait_for('again')
    m[0:6] = b'SECOND'
if 'msync' in steps:
    m.flush()
m.close()
tell('ready')
wait_for('end')
os.close(fd)
)";

class Writer {
public:
    Writer(const std::string& path, const std::string& steps) {
        for (const char* what : {"mapped", "again", "ready", "end"}) ::unlink(signal_file(what).c_str());
        thread_ = std::thread([path, steps, this] {
            e2e::RunOptions options;
            options.limit = std::chrono::seconds(120);
            run_ = e2e::run_as(vtest1, {"/usr/bin/python3", "-c", kWriterCode, path, vtest1.home, steps}, options);
        });
    }
    ~Writer() {
        if (!signalled("end")) signal("end");
        thread_.join();
        EXPECT_EQ(run_.status, 0) << run_.err;
    }
    bool wait_for(const std::string& what) {
        return e2e::wait_until([&] { return signalled(what); }, std::chrono::seconds(30));
    }

private:
    std::thread thread_;
    e2e::Run run_;
};

class KeptWriters : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
    void TearDown() override {
        ::umount2(kView, MNT_DETACH);
        e2e::remove_every_disk();
    }

    // A fresh kept disk of the user with "up/data" (4096 zero bytes) and
    // the folders an overlay needs, saved on request: its copy is the
    // reference the next save compares with.
    std::string fresh_disk() {
        e2e::remove_every_disk();
        DiskSpec spec;
        spec.name = kName;
        spec.size = 32 * kMiB;
        spec.keep_files = true;
        spec.copies = 2;
        Disk disk = disk_of(e2e::ask(vtest1, request::Create{spec, true, false}));
        e2e::as_user(vtest1, fmt::format("cd '{}' && mkdir up low work && head -c 4096 /dev/zero > up/data",
                                         disk.mount_point));
        past_this_tick();
        saved();
        return disk.mount_point;
    }

    void saved() {
        Answer answer = e2e::ask(vtest1, request::Save{DiskRef{kName}});
        EXPECT_TRUE(std::holds_alternative<answer::Disk>(answer)) << what(answer);
    }

    // The daemon stopped (its stop pass saves what changed), every disk
    // unmounted as at a reboot, and the daemon started again: the kept disk
    // comes back from its newest copy.
    std::string through_a_restart() {
        EXPECT_EQ(e2e::volimod().stop(SIGTERM), 0);
        ::umount2(kView, MNT_DETACH);
        for (const auto& line : e2e::mounts())
            if (line.source == "volimo") ::umount2(line.mount_point.c_str(), MNT_DETACH);
        EXPECT_TRUE(e2e::volimod().start());
        auto disk = e2e::disk_named(vtest1, kName);
        return disk ? disk->mount_point : std::string();
    }

    std::string through_a_forced_eject() {
        Answer ejected = e2e::ask(vtest1, request::Eject{DiskRef{kName}, true, std::nullopt});
        EXPECT_TRUE(std::holds_alternative<answer::Done>(ejected)) << what(ejected);
        return disk_of(e2e::ask(vtest1, request::StartupCreate{DiskRef{kName}})).mount_point;
    }

    static std::string first_bytes(const std::string& at, size_t n) {
        auto data = e2e::read_file(at + "/up/data");
        return data ? data->substr(0, n) : std::string("(no file)");
    }
};

// The program unmapped its writes and keeps the file open: no close has
// told the log yet, so only a look at the open files shows the disk may
// have changed.
TEST_F(KeptWriters, AWriteThroughAMappingIsSavedWhileTheFileStaysOpen) {
    for (const char* steps : {"plain", "msync"})
        for (bool stop : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", steps, stop ? "daemon stop" : "eject --force"));
            std::string at = fresh_disk();
            Writer writer(at + "/up/data", steps);
            ASSERT_TRUE(writer.wait_for("ready"));
            past_this_tick();
            std::string back = stop ? through_a_restart() : through_a_forced_eject();
            EXPECT_EQ(first_bytes(back, 5), "FIRST");
        }
}

// The program maps the file through another mount of the disk's files, the
// save sees the mapping, and the program writes again through it: no time
// moves and no event comes, so only the mapping seen at that save tells the
// next one to write.
TEST_F(KeptWriters, ASecondWriteThroughAMappingOfAnotherMountIsSaved) {
    struct View {
        const char* what;
        std::function<int(const std::string& at)> mount;
    };
    const View views[] = {
        {"bind mount",
         [](const std::string& at) { return ::mount((at + "/up").c_str(), kView, nullptr, MS_BIND, nullptr); }},
        {"overlay",
         [](const std::string& at) {
             std::string options = fmt::format("lowerdir={0}/low,upperdir={0}/up,workdir={0}/work", at);
             return ::mount("writers", kView, "overlay", 0, options.c_str());
         }},
    };
    ::mkdir(kView, 0755);
    for (const View& way : views) {
        SCOPED_TRACE(way.what);
        std::string at = fresh_disk();
        if (way.mount(at) != 0) {
            ADD_FAILURE() << way.what << " cannot be mounted here: " << std::strerror(errno);
            continue;
        }
        Writer writer(std::string(kView) + "/data", "again");
        ASSERT_TRUE(writer.wait_for("mapped"));
        past_this_tick();
        saved();
        signal("again");
        ASSERT_TRUE(writer.wait_for("ready"));
        past_this_tick();
        EXPECT_EQ(first_bytes(through_a_restart(), 6), "SECOND");
    }
}

}  // namespace

E2E_MAIN()
