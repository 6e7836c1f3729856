// Records in the files that store them: the same JSON as on the wire, and
// reading failures that name the field.
#include <gtest/gtest.h>

#include "protocol/json.h"

namespace protocol {
namespace {

// Each case is written and then read back. The first case shows that access "me" and copies 2 are
// written even when left at their defaults, while an unset folder, folders, seed and a false
// keep_files are left out. The second case shows that copies 0 is still written, so an explicit
// zero is never dropped.
TEST(Records, DiskSpecRoundTrip) {
    struct Case {
        DiskSpec spec;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{.name = "a", .size = 1}, R"({"name":"a","size":1,"access":"me","copies":2})"},
        {{.name = "a", .size = 1, .access = Access::all, .folder = "/f", .folders = {"x"}, .seed = "/s",
          .keep_files = true, .copies = 0},
         R"({"name":"a","size":1,"access":"all","folder":"/f","folders":["x"],"seed":"/s","keepFiles":true,"copies":0})"},
    };
    for (const auto& [spec, json] : cases) {
        // compact_text gives the JSON with no spaces, so the comparison is byte for byte,
        // including the key order of the record.
        EXPECT_EQ(compact_text(disk_spec_to_json(spec)), json);
        auto read = disk_spec_from_json(nlohmann::json::parse(json));
        // On failure the reading error is streamed into the message, so a broken case names the
        // field that failed.
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, spec);
    }
}

// A type error reads as the quoted field name, a colon, then the complaint. A missing field reads
// as the quoted name followed by "is missing", with no colon. A value that is not an object at all
// gets no field name. A copies of 4294967296, one past the unsigned 32-bit range, must fail even
// though size takes 64 bits.
TEST(Records, DiskSpecReadingFailuresNameTheField) {
    struct Case {
        const char* json;
        const char* error;
    };
    const std::vector<Case> cases = {
        {R"([])", "is not an object"},
        {R"({"size":1})", R"("name" is missing)"},
        {R"({"name":"a","size":-1})", R"("size": is not an unsigned 64-bit integer)"},
        {R"({"name":"a","size":1,"copies":4294967296})", R"("copies": is not an unsigned 32-bit integer)"},
        {R"({"name":"a","size":1,"access":"you"})", R"("access": is neither "me" nor "all")"},
        {R"({"name":"a","size":1,"folders":"x"})", R"("folders": is not an array)"},
        {R"({"name":"a","size":1,"seed":null})", R"("seed": is not a string)"},
    };
    for (const auto& [json, error] : cases) {
        // SCOPED_TRACE puts the input JSON into any failure report, since the cases carry no names
        // of their own.
        SCOPED_TRACE(json);
        auto read = disk_spec_from_json(nlohmann::json::parse(json));
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), error);
    }
}

// The status record is read through read_json with status as the output. The one bad spot is the
// spec of the first startup entry, which lacks size. The error names each enclosing level in turn,
// and it counts array items from 1, so the first entry is "item 1".
TEST(Records, NestedFailuresSayWhere) {
    Status status;
    auto read = read_json(
        nlohmann::json::parse(
            R"({"daemonVersion":"1","you":1,"yourName":"a","memory":{"total":1,"available":1},"disks":[],"startup":[{"spec":{"name":"x"}}],"ownFolder":"/o","sharedFolder":"/s","saveMinutes":10})"),
        status);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), R"("startup": item 1: "spec": "size" is missing)");
}

TEST(Records, ToJsonForOutput) {
    // onHold is written as false even when unset. DiskChange writes only the fields that were set,
    // here just startup.
    EXPECT_EQ(compact_text(to_json(Kept{.copies = 1})), R"({"copies":1,"onHold":false})");
    EXPECT_EQ(compact_text(to_json(SavedCopy{.number = 1, .saved_at = 2, .disk_size = 3, .file_size = 4})),
              R"({"number":1,"savedAt":2,"diskSize":3,"fileSize":4})");
    EXPECT_EQ(compact_text(to_json(DiskSummary{.name = "d", .peak_used = 1, .enough = 2})),
              R"({"name":"d","peakUsed":1,"enough":2})");
    EXPECT_EQ(compact_text(to_json(DiskChange{.startup = true})), R"({"startup":true})");
    // --json output is the same record, pretty-printed.
    EXPECT_EQ(to_json(Memory{.total = 1, .available = 2, .kernel = 3}).dump(2),
              "{\n  \"total\": 1,\n  \"available\": 2,\n  \"kernel\": 3\n}");
}

TEST(Records, InvalidUtf8IsReplaced) {
    // The name holds a lead byte that is followed by '(' instead of a continuation byte. Writing
    // replaces that lone byte with the three bytes of U+FFFD and keeps the '(' and everything
    // after it.
    DiskSpec spec{.name = "a\xC3(b", .size = 1};
    EXPECT_EQ(compact_text(to_json(spec)), "{\"name\":\"a\xEF\xBF\xBD(b\",\"size\":1,\"access\":\"me\",\"copies\":2}");
}

}  // namespace
}  // namespace protocol
