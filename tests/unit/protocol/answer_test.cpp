// Answers: each kind written byte for byte and read back; the reader's
// defaults for fields older daemons left out; what is not understood.
#include <gtest/gtest.h>

#include "protocol/answer.h"

namespace protocol {
namespace {

// A disk with only the fields every disk carries; the rest keep their defaults.
Disk plain_disk() {
    return Disk{.id = 42,
                .name = "Build",
                .mount_point = "/media/alice/Build",
                .size = 2147483648,
                .used = 0,
                .access = Access::me,
                .owner = 1000,
                .owner_name = "alice",
                .startup = false,
                .yours = true};
}
// The disk's keys without braces, so they can be spliced into answers. The defaults of atFolder,
// key and rootSpace are written, while the unset folders, seed, seedProblem and kept are left out.
const std::string plain_disk_json =
    R"("id":42,"name":"Build","mountPoint":"/media/alice/Build","size":2147483648,"used":0,"access":"me","owner":1000,"ownerName":"alice","startup":false,"yours":true,"atFolder":false,"key":"","rootSpace":0)";

// Sets every optional disk field, so each one's key, including the nested kept object, shows in
// full_disk_json.
Disk full_disk() {
    return Disk{.id = 7,
                .name = "work",
                .mount_point = "/home/bob/work",
                .size = 1073741824,
                .used = 4096,
                .access = Access::all,
                .owner = 1001,
                .owner_name = "bob",
                .startup = true,
                .yours = false,
                .at_folder = true,
                .folders = {"cache", "tmp"},
                .seed = "/home/bob/seed",
                .seed_problem = "a file could not be read",
                .key = "k-1",
                .kept = Kept{.copies = 3, .last_saved = 1700000000, .on_hold = true, .save_error = "disk full"},
                .root_space = 123};
}
// Keys come in field order, under camelCase names such as mountPoint and seedProblem.
const std::string full_disk_json =
    R"("id":7,"name":"work","mountPoint":"/home/bob/work","size":1073741824,"used":4096,"access":"all","owner":1001,"ownerName":"bob","startup":true,"yours":false,"atFolder":true,"folders":["cache","tmp"],"seed":"/home/bob/seed","seedProblem":"a file could not be read","key":"k-1","kept":{"copies":3,"lastSaved":1700000000,"onHold":true,"saveError":"disk full"},"rootSpace":123)";

// A status that carries one plain disk and two startup disks, the first with kept copies and the
// second without.
Status full_status() {
    return Status{
        .daemon_version = "1.0.1",
        .you = 1000,
        .your_name = "alice",
        .memory = {.total = 17179869184, .available = 8589934592, .kernel = 268435456},
        .disks = {plain_disk()},
        .startup = {StartupDisk{.spec = {.name = "Build", .size = 2147483648, .keep_files = true},
                                .mounted = true,
                                .making = false,
                                .mount_point = "/media/alice/Build",
                                .key = "k",
                                .kept = Kept{.copies = 2}},
                    StartupDisk{.spec = {.name = "T", .size = 1048576},
                                .mounted = false,
                                .making = true,
                                .mount_point = "/media/alice/T",
                                .key = ""}},
        .own_folder = "/media/alice",
        .shared_folder = "/media/RAM disks",
        .save_minutes = 10};
}

// One exact-bytes case: a trace name, the answer, and the JSON it must write.
struct Written {
    const char* name;
    Answer answer;
    std::string json;
};

// A disk answer puts the disk's keys at the top level beside version and answer, while a status
// nests each disk in its disks array. In status_full, the startup specs write access "me" and
// copies 2 although neither is set, and keepFiles appears only when true. Kept{.copies = 2} writes
// onHold false but no lastSaved or saveError.
const std::vector<Written> written = {
    {"done", answer::Done{}, R"({"version":1,"answer":"done"})"},
    {"refused", answer::Refused{problem::NameTaken{"work"}},
     R"({"version":1,"answer":"refused","problem":"name-taken","name":"work"})"},
    {"disk_plain", answer::Disk{plain_disk()}, R"({"version":1,"answer":"disk",)" + plain_disk_json + "}"},
    {"disk_full", answer::Disk{full_disk()}, R"({"version":1,"answer":"disk",)" + full_disk_json + "}"},
    {"status_full", answer::Status{full_status()},
     R"({"version":1,"answer":"status","daemonVersion":"1.0.1","you":1000,"yourName":"alice","memory":{"total":17179869184,"available":8589934592,"kernel":268435456},"disks":[{)" +
         plain_disk_json +
         R"(}],"startup":[{"spec":{"name":"Build","size":2147483648,"access":"me","keepFiles":true,"copies":2},"mounted":true,"making":false,"mountPoint":"/media/alice/Build","key":"k","kept":{"copies":2,"onHold":false}},{"spec":{"name":"T","size":1048576,"access":"me","copies":2},"mounted":false,"making":true,"mountPoint":"/media/alice/T","key":""}],"ownFolder":"/media/alice","sharedFolder":"/media/RAM disks","saveMinutes":10})"},
    {"status_empty", answer::Status{Status{.daemon_version = "1.0.1", .you = 0, .your_name = "root",
                                           .own_folder = "/run/media/root", .shared_folder = "/run/media/RAM disks",
                                           .save_minutes = 0}},
     R"({"version":1,"answer":"status","daemonVersion":"1.0.1","you":0,"yourName":"root","memory":{"total":0,"available":0,"kernel":0},"disks":[],"startup":[],"ownFolder":"/run/media/root","sharedFolder":"/run/media/RAM disks","saveMinutes":0})"},
    {"history",
     answer::History{
         .samples = {UsageSample{.time = 60, .physical = 8, .available = 4, .ram_disks = 2, .read = 1, .written = 3,
                                 .disk_use = {{"b", 5}, {"a", 6}}, .disk_activity = {{"a", 7}}},
                     UsageSample{.time = 120}},
         .disks = {DiskSummary{.name = "a", .peak_used = 6, .enough = 1048576, .peak_activity = 7},
                   DiskSummary{.name = "b", .peak_used = 5, .enough = 1048576}}},
     R"({"version":1,"answer":"history","samples":[{"time":60,"physical":8,"available":4,"ramDisks":2,"read":1,"written":3,"diskUse":{"a":6,"b":5},"diskActivity":{"a":7}},{"time":120,"physical":0,"available":0,"ramDisks":0,"read":0,"written":0}],"disks":[{"name":"a","peakUsed":6,"enough":1048576,"peakActivity":7},{"name":"b","peakUsed":5,"enough":1048576}]})"},
    {"history_empty", answer::History{}, R"({"version":1,"answer":"history","samples":[],"disks":[]})"},
    {"copies",
     answer::Copies{.copies = {SavedCopy{.number = 1, .id = 99, .saved_at = 1700000000, .disk_size = 1048576,
                                         .file_size = 2048},
                               SavedCopy{.number = 2, .saved_at = 1600000000, .disk_size = 2, .file_size = 3}},
                    .on_hold = true},
     R"({"version":1,"answer":"copies","copies":[{"number":1,"id":99,"savedAt":1700000000,"diskSize":1048576,"fileSize":2048},{"number":2,"savedAt":1600000000,"diskSize":2,"fileSize":3}],"on_hold":true})"},
    {"copies_none", answer::Copies{}, R"({"version":1,"answer":"copies","copies":[],"on_hold":false})"},
    {"copies_held_with_reason",
     answer::Copies{.on_hold = true,
                    .hold_reason = HoldReason{.copy = 1, .saved_at = 1700000000, .reason = "the file is cut short"}},
     R"({"version":1,"answer":"copies","copies":[],"on_hold":true,"holdReason":{"copy":1,"savedAt":1700000000,"reason":"the file is cut short"}})"},
};

// Each case must write exactly its JSON and read back equal to the answer. In history, disk_use is
// given as b then a but written a first. A sample with only a time writes zeros and leaves out
// diskUse and diskActivity, and a summary without peak activity leaves out peakActivity. Copies
// writes its flag under the key on_hold, and a copy without an id leaves id out.
TEST(Answer, WrittenByteForByteAndReadBack) {
    for (const auto& [name, answer, json] : written) {
        SCOPED_TRACE(name);
        EXPECT_EQ(write_answer(answer), json);
        auto read = read_answer(json);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, answer);
    }
}

// kind_of gives the same word the writer puts under "answer".
TEST(Answer, KindNames) {
    EXPECT_EQ(kind_of(answer::Refused{}), "refused");
    EXPECT_EQ(kind_of(answer::Copies{}), "copies");
}

// Names taken from the mount table need not be valid UTF-8; the answer is
// still written, with the bad bytes replaced.
TEST(Answer, InvalidUtf8IsReplacedNotThrown) {
    // Two invalid bytes become two copies of the three-byte UTF-8 sequence for U+FFFD, and the
    // name read back holds the replacement, not the original bytes.
    Disk disk = plain_disk();
    disk.name = "bad\xFF\xFEname";
    std::string json = write_answer(answer::Disk{disk});
    EXPECT_NE(json.find("\"name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBDname\""), std::string::npos) << json;
    auto read = read_answer(json);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::get<answer::Disk>(*read).disk.name, "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
}

// One reading case: the bytes and the answer they must be read as.
struct Read {
    const char* name;
    std::string bytes;
    Answer answer;
};

// The reader accepts a version of any value or type and ignores keys it does not know. It fills in
// defaults: kernel memory 0, the disk fields atFolder, key and rootSpace as in plain_disk, an
// empty folders list read the same as a missing one, and no files for a busy refusal.
const std::vector<Read> read_cases = {
    {"any_version", R"({"version":2,"answer":"done"})", answer::Done{}},
    {"version_of_any_type", R"({"version":"x","answer":"done"})", answer::Done{}},
    {"unknown_keys", R"({"version":1,"answer":"done","news":{"a":[1]}})", answer::Done{}},
    {"memory_without_kernel",
     R"({"version":1,"answer":"status","daemonVersion":"1.0.0","you":5,"yourName":"e","memory":{"total":9,"available":8},"disks":[],"startup":[],"ownFolder":"/media/e","sharedFolder":"/media/RAM disks","saveMinutes":5})",
     answer::Status{Status{.daemon_version = "1.0.0", .you = 5, .your_name = "e",
                           .memory = {.total = 9, .available = 8, .kernel = 0}, .own_folder = "/media/e",
                           .shared_folder = "/media/RAM disks", .save_minutes = 5}}},
    {"disk_without_late_fields",
     R"({"version":1,"answer":"disk","id":42,"name":"Build","mountPoint":"/media/alice/Build","size":2147483648,"used":0,"access":"me","owner":1000,"ownerName":"alice","startup":false,"yours":true})",
     answer::Disk{plain_disk()}},
    {"disk_with_empty_folders",
     R"({"version":1,"answer":"disk","id":42,"name":"Build","mountPoint":"/media/alice/Build","size":2147483648,"used":0,"access":"me","owner":1000,"ownerName":"alice","startup":false,"yours":true,"folders":[]})",
     answer::Disk{plain_disk()}},
    {"busy_without_files", R"({"version":1,"answer":"refused","problem":"busy","programs":["vim"]})",
     answer::Refused{problem::Busy{.programs = {"vim"}}}},
};

// Only reading is checked here, because writing these answers would give different bytes, such as
// version 1 and the defaulted disk keys.
TEST(Answer, ReaderDefaults) {
    for (const auto& [name, bytes, answer] : read_cases) {
        SCOPED_TRACE(name);
        auto read = read_answer(bytes);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, answer);
    }
}

// Bytes the reader must reject.
struct NotUnderstood {
    const char* name;
    std::string bytes;
};

// These are rejected: input that is not one JSON object, a missing version, and a kind that is
// missing, unknown or not text. So are a field of the wrong type, an owner of 4294967296 (one past
// the largest 32-bit value), an unknown access word and a negative copy number. Missing keys that
// have no default are rejected too: onHold inside kept, startup in a status, disks in a history,
// on_hold in copies, and the problem or its fields in a refusal.
const std::vector<NotUnderstood> not_understood = {
    {"empty", ""},
    {"not_json", "refused"},
    {"trailing_garbage", R"({"version":1,"answer":"done"}x)"},
    {"array", R"([{"version":1,"answer":"done"}])"},
    {"version_missing", R"({"answer":"done"})"},
    {"kind_missing", R"({"version":1})"},
    {"kind_unknown", R"({"version":1,"answer":"maybe"})"},
    {"kind_not_text", R"({"version":1,"answer":1})"},
    {"disk_without_id",
     R"({"version":1,"answer":"disk","name":"Build","mountPoint":"/m","size":1,"used":0,"access":"me","owner":1,"ownerName":"a","startup":false,"yours":true})"},
    {"disk_id_text",
     R"({"version":1,"answer":"disk","id":"42","name":"Build","mountPoint":"/m","size":1,"used":0,"access":"me","owner":1,"ownerName":"a","startup":false,"yours":true})"},
    {"disk_owner_beyond_u32",
     R"({"version":1,"answer":"disk","id":1,"name":"Build","mountPoint":"/m","size":1,"used":0,"access":"me","owner":4294967296,"ownerName":"a","startup":false,"yours":true})"},
    {"disk_access_other",
     R"({"version":1,"answer":"disk","id":1,"name":"Build","mountPoint":"/m","size":1,"used":0,"access":"some","owner":1,"ownerName":"a","startup":false,"yours":true})"},
    {"disk_kept_without_on_hold",
     R"({"version":1,"answer":"disk","id":1,"name":"Build","mountPoint":"/m","size":1,"used":0,"access":"me","owner":1,"ownerName":"a","startup":false,"yours":true,"kept":{"copies":2}})"},
    {"status_without_startup",
     R"({"version":1,"answer":"status","daemonVersion":"1.0.1","you":5,"yourName":"e","memory":{"total":9,"available":8},"disks":[],"ownFolder":"/media/e","sharedFolder":"/media/RAM disks","saveMinutes":5})"},
    {"status_disks_not_array",
     R"({"version":1,"answer":"status","daemonVersion":"1.0.1","you":5,"yourName":"e","memory":{"total":9,"available":8},"disks":{},"startup":[],"ownFolder":"/media/e","sharedFolder":"/media/RAM disks","saveMinutes":5})"},
    {"history_without_disks", R"({"version":1,"answer":"history","samples":[]})"},
    {"history_sample_use_text",
     R"({"version":1,"answer":"history","samples":[{"time":1,"physical":1,"available":1,"ramDisks":1,"read":1,"written":1,"diskUse":{"a":"1"}}],"disks":[]})"},
    {"copies_without_on_hold", R"({"version":1,"answer":"copies","copies":[]})"},
    {"copy_negative_number",
     R"({"version":1,"answer":"copies","copies":[{"number":-1,"savedAt":1,"diskSize":1,"fileSize":1}],"on_hold":false})"},
    {"refused_without_problem", R"({"version":1,"answer":"refused"})"},
    {"refused_unknown_problem", R"({"version":1,"answer":"refused","problem":"sunspots"})"},
    {"refused_missing_field", R"({"version":1,"answer":"refused","problem":"name-taken"})"},
    {"refused_field_wrong_type", R"({"version":1,"answer":"refused","problem":"no-copy","number":"2"})"},
    {"refused_busy_files_not_texts",
     R"({"version":1,"answer":"refused","problem":"busy","programs":[],"files":[1]})"},
};

// Every rejection gives the single error not_understood, whatever was wrong.
TEST(Answer, NotUnderstood) {
    for (const auto& [name, bytes] : not_understood) {
        SCOPED_TRACE(name);
        auto read = read_answer(bytes);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), AnswerError::not_understood);
    }
}

}  // namespace
}  // namespace protocol
