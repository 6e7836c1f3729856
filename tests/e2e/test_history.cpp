// The usage history end to end: the file read at start and written at stop
// byte for byte, each user's answer holding only their own disks, a damaged
// file set aside and replaced, and the sampler's minute over real disks.
#include <ctime>
#include <fmt/format.h>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::code_of_answer;
using e2e::disk_of;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;
const std::string state = "/var/lib/volimo";
const std::string history_path = state + "/usage-history.json";

answer::History history_of(const e2e::User& user, uint32_t hours) {
    auto answer = e2e::ask(user, request::History{hours});
    auto* history = std::get_if<answer::History>(&answer);
    EXPECT_NE(history, nullptr) << code_of_answer(answer);
    return history ? *history : answer::History{};
}

std::vector<uint64_t> times_of(const answer::History& history) {
    std::vector<uint64_t> times;
    for (const auto& sample : history.samples) times.push_back(sample.time);
    return times;
}

void unmount_every_disk() {
    auto lines = e2e::mounts();
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (line->source == "volimo") ::umount2(line->mount_point.c_str(), MNT_DETACH);
}

uint64_t now() { return static_cast<uint64_t>(::time(nullptr)); }

class UsageHistory : public ::testing::Test {
protected:
    // Every test starts its own daemon from the history it wants.
    void SetUp() override {
        if (e2e::volimod().running()) e2e::volimod().stop();
    }
    void TearDown() override {
        if (e2e::volimod().running()) e2e::volimod().stop();
        unmount_every_disk();
        for (const std::string& name : e2e::names_in(state)) ::unlink((state + "/" + name).c_str());
    }
};

TEST_F(UsageHistory, ReadAtStartWrittenAtStopEachUserSeesTheirOwn) {
    // Two hours and ten minutes ago, and ten minutes ago; "Unused" is
    // referred to by no minute and goes at the save.
    uint64_t early = now() - 7800, late = now() - 600;
    std::string minutes = fmt::format(
        "{{\"time\":{},\"physical\":8589934592,\"available\":6442450944,\"ramDisks\":1073741824,"
        "\"used\":[[0,1073741824]]}},"
        "{{\"time\":{},\"physical\":8589934592,\"available\":4294967296,\"ramDisks\":2147483657,",
        early, late);
    ASSERT_TRUE(e2e::write_file(history_path,
                                "{\"disks\":[{\"owner\":61001,\"name\":\"Work\"},{\"owner\":61001,\"name\":\"Unused\"},"
                                "{\"owner\":61002,\"name\":\"Theirs\"}],\"minutes\":[" +
                                    minutes + "\"used\":[[0,2147483648],[2,9]]}]}"));
    ASSERT_TRUE(e2e::volimod().start());

    auto day = history_of(vtest1, 24);
    EXPECT_EQ(times_of(day), (std::vector<uint64_t>{early, late}));
    ASSERT_EQ(day.samples.size(), 2u);
    EXPECT_EQ(day.samples[1].physical, 8 * kGiB);
    EXPECT_EQ(day.samples[1].available, 4 * kGiB);
    EXPECT_EQ(day.samples[1].ram_disks, 2 * kGiB + 9);
    // 2 GiB × 1.2 + 1 rounds up to ten steps of 256 MiB.
    EXPECT_EQ(day.disks, (std::vector<DiskSummary>{{"Work", 2 * kGiB, 10 * 256 * kMiB, std::nullopt}}));
    EXPECT_EQ(history_of(vtest2, 24).disks, (std::vector<DiskSummary>{{"Theirs", 9, 256 * kMiB, std::nullopt}}));
    // The last hour holds the later minute only; root has no disks of its own.
    EXPECT_EQ(times_of(history_of(vtest1, 1)), (std::vector<uint64_t>{late}));
    auto roots = history_of(root, 24);
    EXPECT_EQ(roots.samples.size(), 2u);
    EXPECT_TRUE(roots.disks.empty());
    // The wire form leaves out what the history does not measure.
    auto reply = e2e::raw_exchange(vtest2, "{\"version\":1,\"request\":\"history\",\"hours\":1}");
    EXPECT_EQ(reply.bytes, fmt::format("{{\"version\":1,\"answer\":\"history\",\"samples\":[{{\"time\":{},"
                                       "\"physical\":8589934592,\"available\":4294967296,\"ramDisks\":2147483657,"
                                       "\"read\":0,\"written\":0}}],\"disks\":[{{\"name\":\"Theirs\",\"peakUsed\":9,"
                                       "\"enough\":268435456}}]}}",
                                       late));

    // The stop saves: the unreferenced disk dropped, the rest renumbered.
    EXPECT_EQ(e2e::volimod().stop(), 0);
    std::string saved = "{\"disks\":[{\"owner\":61001,\"name\":\"Work\"},{\"owner\":61002,\"name\":\"Theirs\"}],"
                        "\"minutes\":[" +
                        minutes + "\"used\":[[0,2147483648],[1,9]]}]}";
    EXPECT_EQ(e2e::read_file(history_path).value_or("?"), saved);
    struct stat st{};
    ASSERT_EQ(::stat(history_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(e2e::run_as(vtest1, {"/bin/cat", history_path}).status, 0);

    // And the next start reads it back.
    ASSERT_TRUE(e2e::volimod().start());
    auto again = history_of(vtest1, 24);
    EXPECT_EQ(times_of(again), (std::vector<uint64_t>{early, late}));
    EXPECT_EQ(again.disks, day.disks);
    EXPECT_EQ(history_of(vtest2, 24).disks, (std::vector<DiskSummary>{{"Theirs", 9, 256 * kMiB, std::nullopt}}));
}

TEST_F(UsageHistory, ADamagedFileStartsEmptyAndIsReplacedAtTheNextSave) {
    ASSERT_TRUE(e2e::write_file(history_path, "{\"disks\":[{\"owner\":61001,\"name\":\"Work\"}],\"minutes\":[garbage"));
    ASSERT_TRUE(e2e::volimod().start());
    auto answer = history_of(vtest1, 24);
    EXPECT_TRUE(answer.samples.empty());
    EXPECT_TRUE(answer.disks.empty());
    EXPECT_EQ(e2e::volimod().log().find("history"), std::string::npos) << e2e::volimod().log();

    int aside = 0;
    for (const std::string& name : e2e::names_in(state))
        if (std::regex_match(name, std::regex("usage-history\\.json\\.[0-9]+\\.unreadable"))) ++aside;
    EXPECT_EQ(aside, 1);

    EXPECT_EQ(e2e::volimod().stop(), 0);
    EXPECT_EQ(e2e::read_file(history_path).value_or("?"), "{\"disks\":[],\"minutes\":[]}");
}

TEST_F(UsageHistory, TheSamplerRecordsWhatEachDiskHolds) {
    ASSERT_TRUE(e2e::volimod().start());
    uint64_t started = now();
    Disk work = disk_of(e2e::ask(vtest1, request::Create{DiskSpec{"Work", 64 * kMiB}, false, false}));
    disk_of(e2e::ask(vtest2, request::Create{DiskSpec{"Theirs", 16 * kMiB}, false, false}));
    auto fill = e2e::run_as(vtest1, {"/bin/dd", "if=/dev/zero", "of=" + work.mount_point + "/fill", "bs=1M",
                                     "count=3", "status=none"});
    ASSERT_EQ(fill.status, 0) << fill.err;

    // The first sample comes a minute after the start; ask about once a second.
    answer::History seen;
    for (int tries = 0; tries < 120 && seen.samples.empty(); ++tries) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        seen = history_of(vtest1, 1);
    }
    ASSERT_EQ(seen.samples.size(), 1u);
    const UsageSample& sample = seen.samples[0];
    EXPECT_GE(sample.time, started);
    EXPECT_LE(sample.time, now());
    EXPECT_GT(sample.physical, 0u);
    EXPECT_GT(sample.available, 0u);
    EXPECT_LE(sample.available, sample.physical);
    EXPECT_GE(sample.ram_disks, 3 * kMiB);
    ASSERT_EQ(seen.disks.size(), 1u);
    EXPECT_EQ(seen.disks[0].name, "Work");
    EXPECT_GE(seen.disks[0].peak_used, 3 * kMiB);
    EXPECT_LT(seen.disks[0].peak_used, 4 * kMiB);
    EXPECT_EQ(seen.disks[0].enough, 256 * kMiB);
    auto theirs = history_of(vtest2, 1);
    ASSERT_EQ(theirs.disks.size(), 1u);
    EXPECT_EQ(theirs.disks[0].name, "Theirs");
    EXPECT_EQ(theirs.samples, seen.samples);

    // Kept across a restart, the disks still mounted and taken in again.
    ASSERT_TRUE(e2e::volimod().restart());
    auto kept = history_of(vtest1, 1);
    EXPECT_EQ(kept.samples, seen.samples);
    EXPECT_EQ(kept.disks, seen.disks);
    std::string text = e2e::read_file(history_path).value_or("?");
    EXPECT_EQ(text.find("{\"disks\":[{\"owner\":61001,\"name\":\"Work\"},{\"owner\":61002,\"name\":\"Theirs\"}]"), 0u)
        << text;
}

}  // namespace

E2E_MAIN()
