// The update's files: the installer fetched (through a stand-in for curl)
// into the updates folder, found there again, checked, held in a sealed
// copy and run; and the folder's cleaning.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "savedfile/sha256.h"
#include "updates/updates.h"
#include "tests/unit/savedfile/saved_support.h"

namespace updates {
namespace {

using savedfile::testing::read_bytes;
using savedfile::testing::Scratch;
using savedfile::testing::write_bytes;

// Gives the lower-case hex SHA-256 of `bytes`, two digits per byte, so a 32-byte digest gives 64
// characters in the form `UpdateInfo::sha256` is compared against.
std::string sha256_hex(std::string_view bytes) {
    auto sha = savedfile::Sha256::make();
    EXPECT_TRUE(sha && sha->add(bytes.data(), bytes.size()));
    auto digest = sha->finish();
    std::string hex;
    for (unsigned char byte : *digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

// Sorted names of everything in `folder`, directories included. Because `ec` takes the error, a
// missing folder yields an empty list instead of throwing, which the failure tests rely on.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Back-dates both the access and the modification time by `seconds`. `lutimes` acts on a symlink
// itself rather than on its target.
void set_age(const std::string& path, int seconds) {
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

// A server in a function: answers with `body` in pieces of `piece` bytes,
// announcing its length or not, or fails as told.
struct FakeServer {
    std::string body;
    // Three-byte pieces make even the short script arrive in many pieces, so hashing, writing and
    // progress must all work across piece boundaries.
    size_t piece = 3;
    // When false, `start` is given no length, and percentages cannot be computed.
    bool announce = true;
    std::optional<std::string> failure;
    std::vector<std::string> asked;

    Fetcher fetcher() {
        return [this](std::string_view address, const updates::FetchSink& sink) -> base::Result<void> {
            asked.emplace_back(address);
            if (failure) return base::fail(*failure);
            // `start` is optional on the sink and is called only when it is set. A refusal from it
            // ends the fetch before any piece is sent.
            if (sink.start) TRY(sink.start(announce ? std::optional<uint64_t>(body.size()) : std::nullopt));
            for (size_t at = 0; at < body.size(); at += piece)
                TRY(sink.piece(std::string_view(body).substr(at, piece)));
            return {};
        };
    }
};

// Each test gets a fresh scratch folder. The updates folder sits several levels deep inside it, so
// the download must create the missing parents. `info` carries the digest of `script`, so the
// server's default body passes the check.
class UpdateDownload : public ::testing::Test {
protected:
    Scratch scratch;
    UpdateSettings settings{.feed = "https://quorvane.com/feed.xml",
                            .domain = "quorvane.com",
                            .running_version = "1.0.1",
                            .user_agent = "Quorvane Memvane/1.0.1",
                            .updates_folder = scratch / "cache/quorvane-memvane/updates"};
    std::string script = "#!/bin/sh\necho installing\n";
    // In order, the fields are the version, no release link, the download link, and the expected
    // digest.
    UpdateInfo info{"2.0.0", std::nullopt, "https://quorvane.com/a.run", sha256_hex(script)};
    FakeServer server{.body = script};
    // Where a finished download of version 2.0.0 must end up: the updates folder, the fixed name
    // prefix, the version, then ".run".
    std::string installed() const { return settings.updates_folder + "/quorvane-memvane-2.0.0.run"; }
};

// Besides the bytes, the test checks that the folder is private (mode 0700) and that only the
// finished installer is left, with no partial file.
TEST_F(UpdateDownload, FetchedIntoAFolderOfItsOwn) {
    std::vector<unsigned> shown;
    auto file = download_update(settings, info, server.fetcher(), [&](unsigned p) { shown.push_back(p); });
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->path(), installed());
    EXPECT_EQ(read_bytes(installed()), script);
    EXPECT_EQ(server.asked, std::vector<std::string>{"https://quorvane.com/a.run"});
    EXPECT_EQ(names_in(settings.updates_folder), std::vector<std::string>{"quorvane-memvane-2.0.0.run"});
    struct stat st{};
    ASSERT_EQ(::stat(settings.updates_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Each whole percentage once, rising to 100.
    ASSERT_FALSE(shown.empty());
    // Sorted with no two neighbours equal means strictly rising, so each percentage is reported at
    // most once, and the last report is 100.
    EXPECT_EQ(shown.back(), 100u);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
}

// With no announced length there is nothing to divide by, so the progress callback must never be
// called.
TEST_F(UpdateDownload, NoProgressWithoutALength) {
    server.announce = false;
    std::vector<unsigned> shown;
    ASSERT_TRUE(download_update(settings, info, server.fetcher(), [&](unsigned p) { shown.push_back(p); }));
    EXPECT_TRUE(shown.empty());
}

// A digest mismatch gives `kUpdateDamaged`. A fetch error comes back with its own text. An http
// link is refused before any fetch. In every case the folder ends up empty, so a partial download
// is removed.
TEST_F(UpdateDownload, FailuresLeaveNothing) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> failure;
        std::string link;
        std::string message;
    };
    std::vector<Case> cases{
        {"digest", "#!/bin/sh\necho something else\n", std::nullopt, "https://quorvane.com/a.run",
         std::string(kUpdateDamaged)},
        {"fetch", script, "the server answered 404", "https://quorvane.com/a.run", "the server answered 404"},
        {"not https", script, std::nullopt, "http://quorvane.com/a.run", "http://quorvane.com/a.run is not an https address"},
    };
    for (const auto& c : cases) {
        server.body = c.body;
        server.failure = c.failure;
        server.asked.clear();
        // The link is changed on a copy, so the fixture's `info` stays the same for the later
        // rows.
        UpdateInfo asked = info;
        asked.downloadurl = c.link;
        auto file = download_update(settings, asked, server.fetcher());
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().message, c.message) << c.name;
        EXPECT_EQ(names_in(settings.updates_folder), std::vector<std::string>{}) << c.name;
        if (c.name == "not https") { EXPECT_TRUE(server.asked.empty()); }
    }
}

// A regular file where a parent folder should be makes the folder creation fail with ENOTDIR.
// Because the folder is made before fetching, the server is never asked.
TEST_F(UpdateDownload, AFolderThatCannotBeMade) {
    write_bytes(scratch / "cache", "a file where the folder should be");
    auto file = download_update(settings, info, server.fetcher());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "saving the download: Not a directory (os error 20)");
    EXPECT_TRUE(server.asked.empty());
}

// A regular file already present with the right digest is reused without a fetch. A file with
// wrong bytes is fetched again and overwritten. A symlink is never trusted, even to the right
// bytes: it is replaced by a freshly fetched regular file.
TEST_F(UpdateDownload, AMatchingInstallerInTheFolderIsUsedAsItIs) {
    std::filesystem::create_directories(settings.updates_folder);
    write_bytes(installed(), script);
    auto file = download_update(settings, info, server.fetcher());
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(server.asked.empty());

    // Damaged, or a link (even to the right bytes): fetched anew.
    write_bytes(installed(), script + "# changed\n");
    ASSERT_TRUE(download_update(settings, info, server.fetcher()));
    EXPECT_EQ(server.asked.size(), 1u);
    EXPECT_EQ(read_bytes(installed()), script);

    write_bytes(scratch / "elsewhere.run", script);
    std::filesystem::remove(installed());
    std::filesystem::create_symlink(scratch / "elsewhere.run", installed());
    ASSERT_TRUE(download_update(settings, info, server.fetcher()));
    EXPECT_EQ(server.asked.size(), 2u);
    EXPECT_FALSE(std::filesystem::is_symlink(installed()));
}

// Cleaning happens after a successful download. Partial files younger than an hour stay whatever
// their name, while the 7200-second one goes. Installers are kept only when newer than the running
// 1.0.1, however old they are. Unparseable versions, other files, the subfolder and the symlink
// all go, even though the symlink points at a kept file.
TEST_F(UpdateDownload, TheFolderIsCleanedAfterADownload) {
    std::filesystem::create_directories(settings.updates_folder + "/a folder");
    struct Entry {
        std::string name;
        int age;
        bool stays;
    };
    std::vector<Entry> entries{
        {"quorvane-memvane-3.0.run.77-0.part", 600, true},
        {"quorvane-memvane-3.0.run.77-1.part", 7200, false},
        {"anything.part", 10, true},
        {"quorvane-memvane-0.9.run", 10, false},
        {"quorvane-memvane-1.0.1.run", 10, false},
        {"quorvane-memvane-1.0.2.run", 99999, true},
        {"quorvane-memvane-beta.run", 10, false},
        {"notes.txt", 10, false},
    };
    for (const auto& entry : entries) {
        write_bytes(settings.updates_folder + "/" + entry.name, "x");
        set_age(settings.updates_folder + "/" + entry.name, entry.age);
    }
    ASSERT_EQ(::symlink("quorvane-memvane-1.0.2.run", (settings.updates_folder + "/quorvane-memvane-5.0.run").c_str()), 0);
    ASSERT_TRUE(download_update(settings, info, server.fetcher()));

    std::vector<std::string> expected{"quorvane-memvane-2.0.0.run"};
    for (const auto& entry : entries)
        if (entry.stays) expected.push_back(entry.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(settings.updates_folder), expected);
}

TEST(UpdateFolder, WhatStays) {
    struct Case {
        std::string name;
        bool is_file;
        int64_t age;
        bool stays;
    };
    std::vector<Case> cases{
        {"x.part", true, 0, true},
        {"x.part", true, 3599, true},
        {"x.part", true, 3600, false},
        {"x.part", true, -50, true},
        {"x.part", false, 0, false},
        {"quorvane-memvane-1.0.2.run", true, 1 << 30, true},
        {"quorvane-memvane-1.0.1.1.run", true, 0, true},
        {"quorvane-memvane-1.0.1.run", true, 0, false},
        {"quorvane-memvane-1.0.1.0.run", true, 0, false},
        {"quorvane-memvane-1.0.run", true, 0, false},
        {"quorvane-memvane-2.0.run", false, 0, false},
        {"quorvane-memvane-.run", true, 0, false},
        {"quorvane-memvane-2.0.run.bak", true, 0, false},
        {"Quorvane-memvane-2.0.run", true, 0, false},
        {"other", true, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keep_in_updates_folder(c.name, c.is_file, c.age, "1.0.1"), c.stays) << c.name << " " << c.age;
}

class HeldInstaller : public UpdateDownload {
protected:
    // Names the installer by folder and file name. `SetUp` writes `script` there before each test.
    InstallerFile file{settings.updates_folder, "quorvane-memvane-2.0.0.run"};
    void SetUp() override {
        std::filesystem::create_directories(settings.updates_folder);
        write_bytes(installed(), script);
    }
};

// After the original file is overwritten, the held copy still reads as `script`. The +10 in the
// read size would expose any extra bytes. All four seals are set, so the copy cannot be written,
// resized or re-sealed. Close-on-exec keeps it from being inherited by exec'd programs by default.
TEST_F(HeldInstaller, ASealedCopyThatTheFileCannotChange) {
    auto held = hold_installer(file, info.sha256.value());
    ASSERT_TRUE(held) << held.error().message;
    write_bytes(installed(), "#!/bin/sh\necho replaced\n");

    std::string copy(script.size() + 10, '\0');
    ssize_t n = ::pread(held->get(), copy.data(), copy.size(), 0);
    ASSERT_GE(n, 0);
    EXPECT_EQ(copy.substr(0, static_cast<size_t>(n)), script);
    int seals = ::fcntl(held->get(), F_GET_SEALS);
    EXPECT_EQ(seals, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    EXPECT_LT(::pwrite(held->get(), "x", 1, 0), 0);
    EXPECT_LT(::ftruncate(held->get(), 0), 0);
    EXPECT_EQ(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Wrong bytes are reported as damaged. A missing file and a symlink both fail at opening. Only the
// prefix is fixed for the symlink case, because its system error text is not pinned down.
TEST_F(HeldInstaller, RefusedWhenItIsNotTheOneNamed) {
    write_bytes(installed(), script + "# and more\n");
    auto held = hold_installer(file, info.sha256.value());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, kUpdateDamaged);

    std::filesystem::remove(installed());
    held = hold_installer(file, info.sha256.value());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "Could not open the downloaded update: No such file or directory (os error 2)");

    write_bytes(scratch / "elsewhere.run", script);
    std::filesystem::create_symlink(scratch / "elsewhere.run", installed());
    held = hold_installer(file, info.sha256.value());
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().message.starts_with("Could not open the downloaded update: ")) << held.error().message;
}

// The installer's exit code is returned as a value, while death by a signal is an error. Only the
// first script writes `note`. Its `$0` shows that the installer runs from this process's
// descriptor under /proc, and its last line shows that "--no-app" is the final argument passed.
TEST_F(HeldInstaller, RunFromTheCopyWithNoApp) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::string message;
    };
    std::string note = scratch / "ran";
    // `printf '%s\n'` puts `$0` and each argument on a line of its own, so the note ends with the
    // last argument followed by a newline.
    std::vector<Case> cases{
        {fmt::format("printf '%s\\n' \"$0\" \"$@\" > '{}'\nexit 0\n", note), 0, ""},
        {"exit 7\n", 7, ""},
        {"kill -KILL $$\n", std::nullopt, "the installer was stopped"},
    };
    for (const auto& c : cases) {
        write_bytes(installed(), c.script);
        auto held = hold_installer(file, sha256_hex(c.script));
        ASSERT_TRUE(held) << held.error().message;
        auto code = run_installer(*held);
        if (c.code) {
            ASSERT_TRUE(code) << code.error().message;
            EXPECT_EQ(*code, *c.code);
        } else {
            ASSERT_FALSE(code);
            EXPECT_EQ(code.error().message, c.message);
        }
    }
    EXPECT_TRUE(read_bytes(note).starts_with(fmt::format("/proc/{}/fd/", ::getpid()))) << read_bytes(note);
    EXPECT_TRUE(read_bytes(note).ends_with("\n--no-app\n")) << read_bytes(note);
}

}  // namespace
}  // namespace updates
