// Problems: every code with its fields on the wire and its message, and the
// size text that messages show.
#include <gtest/gtest.h>

#include "protocol/answer.h"

namespace protocol {
namespace {

using namespace problem;

// One problem, with the JSON that follows the problem key of its refusal and the message it must
// give.
struct Case {
    Problem problem;
    std::string fields;  // the refusal's JSON after "problem"
    std::string message;
};

// One statement per case: a single braced list of all of them makes the
// compiler try every alternative of Problem for every element at once.
template <class P>
void add(std::vector<Case>& cases, P problem, std::string fields, std::string message) {
    // std::in_place_type names the alternative P, so the variant is built from it directly rather
    // than chosen by conversion.
    cases.push_back(Case{Problem(std::in_place_type<P>, std::move(problem)), std::move(fields), std::move(message)});
}

// Lists each problem once with sample values; Busy has two cases, one with files and one without.
std::vector<Case> all_cases() {
    std::vector<Case> cases;
    // The message shows the daemon's version and 1, the version this program writes in every
    // answer.
    add(cases, Version{2}, R"("version","daemon":2)",
         "the daemon speaks version 2 of the protocol, this program 1: install both again");
    add(cases, BadRequest{}, R"("bad-request")", "the daemon did not understand the request");
    add(cases, NameEmpty{}, R"("name-empty")", "the name is empty");
    add(cases, NameTooLong{255}, R"("name-too-long","max":255)", "the name is longer than 255 characters");
    add(cases, NameInvalid{}, R"("name-invalid")", R"(a name cannot have "/" or control characters, or be "." or "..")");
    add(cases, NameTaken{"work"}, R"("name-taken","name":"work")", R"("work" is taken)");
    // 1048576 bytes is 2^20, which size_text shows as 1 MB.
    add(cases, TooSmall{1048576}, R"("too-small","min":1048576)", "a disk is at least 1 MB");
    // 17179869184 is 16 * 2^30 bytes, so it shows as 16 GB.
    add(cases, TooLarge{17179869184}, R"("too-large","max":17179869184)", "a disk cannot be larger than the memory, 16 GB");
    // 1610612736 is 1.5 * 2^30, so one decimal shows.
    add(cases, NoMemory{1610612736}, R"("no-memory","left":1610612736)",
         "the disks together cannot be larger than the memory: 1.5 GB is left");
    add(cases, FolderInvalid{}, R"("folder-invalid")", "the folder must be a full path without links");
    add(cases, FolderMissing{}, R"("folder-missing")", "there is no such folder");
    add(cases, FolderNotEmpty{}, R"("folder-not-empty")", "the folder is not empty");
    add(cases, FolderNotYours{}, R"("folder-not-yours")", "the folder is not yours");
    add(cases, FolderMounted{}, R"("folder-mounted")", "something is mounted at the folder already");
    add(cases, FolderNotLocal{}, R"("folder-not-local")",
         "the folder is on a FUSE file system, which the daemon does not enter");
    add(cases, TooManyFolders{64}, R"("too-many-folders","max":64)", "a disk makes 64 folders at most");
    add(cases, FolderToMakeInvalid{"../x"}, R"("folder-to-make-invalid","folder":"../x")",
         R"("../x" is no folder below the disk's root)");
    add(cases, NoDisk{"17"}, R"("no-disk","disk":"17")", R"(there is no RAM disk "17")");
    add(cases, Ambiguous{"work"}, R"("ambiguous","disk":"work")", R"(more than one RAM disk is "work": give its ID or folder)");
    add(cases, NotYours{}, R"("not-yours")", "the disk is another user's");
    // The message names the programs, joined by ", ", but not the files. With no files, as in the
    // next case, the files key is left out.
    add(cases, Busy{.programs = {"vim", "bash"}, .files = {"/media/a/w/x"}},
         R"("busy","programs":["vim","bash"],"files":["/media/a/w/x"])",
         "programs have files open on it (vim, bash): close them, or eject it with --force");
    add(cases, Busy{.programs = {"make"}}, R"("busy","programs":["make"])",
         "programs have files open on it (make): close them, or eject it with --force");
    add(cases, MountsInside{}, R"("mounts-inside")", "disks or drives are mounted in folders on it: eject them first");
    add(cases, TooManyDisks{64}, R"("too-many-disks","max":64)", "a user has 64 disks at most, and 64 startup disks");
    // 157286400 is 150 * 2^20 bytes.
    add(cases, BelowUsed{157286400}, R"("below-used","used":157286400)", "its files take 150 MB");
    add(cases, NoStartupDisk{"w"}, R"("no-startup-disk","name":"w")", R"("w" is no startup disk of yours)");
    add(cases, StartupDiskThere{"w"}, R"("startup-disk-there","name":"w")", "w is there already");
    add(cases, BeingMade{"w"}, R"("being-made","name":"w")", "w is being made now");
    add(cases, NamedAsFolder{}, R"("named-as-folder")", "a disk at a folder of yours is named as the folder, and keeps its name");
    add(cases, SeedInvalid{"it is not a folder"}, R"("seed-invalid","reason":"it is not a folder")",
         "the folder to copy onto the disk: it is not a folder");
    add(cases, KeepNeedsStartup{}, R"("keep-needs-startup")", "only a disk made again at startup keeps its files");
    add(cases, NotKept{"w"}, R"("not-kept","name":"w")", R"("w" does not keep its files)");
    add(cases, CopiesOnHold{"w"}, R"("copies-on-hold","name":"w")",
         R"(the saved copies of "w" could not be brought back: bring one back, or let the files on it now count, first)");
    add(cases, NoCopy{3}, R"("no-copy","number":3)", "there is no copy 3");
    add(cases, TooManyCopies{9}, R"("too-many-copies","max":9)", "at most 9 earlier copies are kept");
    add(cases, NotSaved{"w", "the disk is full"}, R"("not-saved","name":"w","reason":"the disk is full")",
         R"("w" stays: the disk is full)");
    add(cases, StartupDiskKept{"w"}, R"("startup-disk-kept","name":"w")",
         R"("w" is a startup disk that keeps its files: make it again with its files (startup create), or stop making it at startup first (startup remove))");
    add(cases, HasCopies{"w"}, R"("has-copies","name":"w")", R"("w" has saved copies, which go with it)");
    add(cases, SaveInterval{15}, R"("save-interval","minutes":15)", "files are not saved every 15 minutes");
    // Braces in the reason come through as they are, so the message is not run through formatting.
    add(cases, Failed{"Whatever {} it says."}, R"("failed","reason":"Whatever {} it says.")", "Whatever {} it says.");
    return cases;
}

// For each case, the refusal must write exactly, read back equal and give its message. code_of
// must also equal the quoted text before the first comma: for "name-too-long","max":255 that is
// "name-too-long" with its quotes. For a case with no comma, such as "bad-request", find gives
// npos and substr keeps the whole string.
TEST(Problem, WrittenReadAndWorded) {
    for (const auto& [problem, fields, message] : all_cases()) {
        SCOPED_TRACE(fields);
        std::string json = R"({"version":1,"answer":"refused","problem":)" + fields + "}";
        EXPECT_EQ(write_answer(answer::Refused{problem}), json);
        auto read = read_answer(json);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, Answer(answer::Refused{problem}));
        EXPECT_EQ(message_of(problem), message);
        EXPECT_EQ(R"(")" + std::string(code_of(problem)) + R"(")", fields.substr(0, fields.find(',')));
    }
}

// A byte count and the text size_text must give for it.
struct Size {
    uint64_t bytes;
    const char* text;
};

// Units step by 1024 up to TB, the largest, so 2048 TB stays in TB; 1536 / 1024 is 1.5 and 10752 /
// 1024 is 10.5. The largest 64-bit value, 2^64 - 1 bytes, is just under 16777216 TB and rounds up
// to it.
const std::vector<Size> sizes = {
    {0, "0 bytes"},
    {500, "500 bytes"},
    {1023, "1023 bytes"},
    {1024, "1 KB"},
    {1536, "1.5 KB"},
    {1100, "1.07 KB"},          // 1.0742: two decimals below 10
    {10240 + 512, "10.5 KB"},    // one decimal from 10
    {102400 + 512, "100 KB"},    // none from 100: 100.5 rounds to even
    {1048575, "1024 KB"},        // the unit goes by the quotient before rounding
    {1048576, "1 MB"},
    {157286400, "150 MB"},
    {10485760 - 1, "10 MB"},     // 9.99999 in two decimals is 10.00
    {1610612736, "1.5 GB"},
    {2147483648, "2 GB"},
    {1099511627776, "1 TB"},
    {1099511627776 * 2048, "2048 TB"},
    {18446744073709551615u, "16777216 TB"},
};

TEST(Problem, SizeText) {
    for (const auto& [bytes, text] : sizes) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(size_text(bytes), text);
    }
}

// A numeric reference prints in full decimal up to the 64-bit maximum, and a text reference prints
// as given, so the number 3 and the text "3" look the same.
TEST(DiskRef, Text) {
    EXPECT_EQ(DiskRef{uint64_t{3}}.text(), "3");
    EXPECT_EQ(DiskRef{uint64_t{18446744073709551615u}}.text(), "18446744073709551615");
    EXPECT_EQ(DiskRef{std::string("/media/a/w")}.text(), "/media/a/w");
    EXPECT_EQ(DiskRef{std::string("3")}.text(), "3");
}

}  // namespace
}  // namespace protocol
