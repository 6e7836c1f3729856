// Requests of several users at once, on the same disks: every request is
// answered, and the disks and their copies come out whole. Run under the
// thread sanitizer, this is where the daemon's threads meet most.
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace protocol;
using e2e::disk_of;
using e2e::root;
using e2e::vtest1;
using e2e::vtest2;

constexpr uint64_t kMiB = 1048576;
constexpr const char* kSaved = "/var/lib/volimo/saved";
constexpr int kRounds = 4;

// A startup disk of the user that keeps its files, holding one file.
Disk make_kept(const e2e::User& user, const std::string& content) {
    DiskSpec spec;
    spec.name = "Kept";
    spec.size = 16 * kMiB;
    spec.keep_files = true;
    Disk disk = disk_of(e2e::ask(user, request::Create{spec, true, false}));
    e2e::as_user(user, fmt::format("echo {} > '{}/file'", content, disk.mount_point));
    return disk;
}

// Saves, lists and looks at the user's kept disk while others do the same.
void keep_saving(const e2e::User& user) {
    for (int round = 0; round < kRounds; ++round) {
        e2e::ask(user, request::Save{DiskRef{std::string("Kept")}});
        e2e::ask(user, request::Copies{DiskRef{std::string("Kept")}});
        e2e::ask(user, request::Status{});
    }
}

// Makes, erases and ejects disks of its own, and asks for the history.
void come_and_go(const e2e::User& user, int number) {
    for (int round = 0; round < kRounds; ++round) {
        DiskSpec spec;
        spec.name = fmt::format("Passing {} {}", user.name, number);
        spec.size = 4 * kMiB;
        e2e::ask(user, request::Create{spec, false, false});
        e2e::ask(user, request::Erase{DiskRef{spec.name}, false, std::nullopt});
        e2e::ask(user, request::History{24});
        e2e::ask(user, request::Eject{DiskRef{spec.name}, true, std::nullopt});
    }
}

// Ejects the kept disk (which saves it) and makes it again from its copy.
void eject_and_bring_back(const e2e::User& user) {
    for (int round = 0; round < kRounds; ++round) {
        e2e::ask(user, request::Eject{DiskRef{std::string("Kept")}, false, std::nullopt});
        e2e::ask(user, request::StartupCreate{DiskRef{std::string("Kept")}});
    }
}

class AtOnce : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(e2e::volimod().ensure()); }
    void TearDown() override { e2e::remove_every_disk(); }
};

TEST_F(AtOnce, EveryRequestIsAnsweredAndKeptFilesStayWhole) {
    make_kept(vtest1, "one");
    make_kept(vtest2, "two");
    std::vector<std::thread> threads;
    for (const e2e::User* user : {&vtest1, &vtest2}) {
        threads.emplace_back(keep_saving, std::cref(*user));
        threads.emplace_back(keep_saving, std::cref(*user));
        threads.emplace_back(eject_and_bring_back, std::cref(*user));
        threads.emplace_back(come_and_go, std::cref(*user), 1);
        threads.emplace_back(come_and_go, std::cref(*user), 2);
    }
    threads.emplace_back(come_and_go, std::cref(root), 1);
    for (std::thread& thread : threads) thread.join();

    // No save was left half-written, and each disk comes back from its
    // last copy with its file.
    for (const std::string& name : e2e::names_in(kSaved)) EXPECT_FALSE(name.ends_with(".new")) << name;
    for (auto [user, content] : {std::pair{&vtest1, "one\n"}, std::pair{&vtest2, "two\n"}}) {
        SCOPED_TRACE(user->name);
        // Made again unless the last round left it made.
        if (!e2e::disk_named(*user, "Kept")) e2e::ask(*user, request::StartupCreate{DiskRef{std::string("Kept")}});
        Answer ejected = e2e::ask(*user, request::Eject{DiskRef{std::string("Kept")}, false, std::nullopt});
        EXPECT_EQ(e2e::code_of_answer(ejected), "done");
        Disk again = disk_of(e2e::ask(*user, request::StartupCreate{DiskRef{std::string("Kept")}}));
        EXPECT_EQ(e2e::read_file(again.mount_point + "/file"), content);
    }
}

}  // namespace

E2E_MAIN()
