/*
 * Tests the text kept on disk for entries and save intervals. entries_text writes fields in a
 * fixed order with two-space indents and leaves out fields at their default; parse_entries reads
 * that text back, refuses files that are not entry lists and tolerates unknown fields or a broken
 * holdReason. make_key gives 32 lowercase hex digits, and intervals keep only non-default minutes
 * per user ID, ordered by the bytes of the key, dropping any key that is not a plain user ID.
 */
#include <gtest/gtest.h>

#include "daemon/startup/entries.h"
#include "daemon/startup/intervals.h"

namespace volimod {
namespace {

// Owner 1000 with a 1 GiB disk and a fixed key; each test copies it and changes what it needs.
Entry work_entry() {
    Entry entry;
    entry.owner = 1000;
    entry.spec.name = "Work";
    entry.spec.size = 1073741824;
    entry.key = "00112233445566778899aabbccddeeff";
    return entry;
}

TEST(StartupFile, WritesFieldsInOrderAndLeavesOutDefaults) {
    Entry plain = work_entry();
    Entry kept = work_entry();
    kept.owner = 0;
    kept.spec.keep_files = true;
    kept.last_saved = 1718000000;
    kept.on_hold = true;
    kept.save_error = "never written";
    // The expected text shows that copies is written as 2 though never set here, owner 0 is still
    // written, keepFiles, lastSaved and onHold appear only when set, and save_error is not written
    // at all.
    EXPECT_EQ(entries_text({plain, kept}),
              "[\n"
              "  {\n"
              "    \"owner\": 1000,\n"
              "    \"spec\": {\n"
              "      \"name\": \"Work\",\n"
              "      \"size\": 1073741824,\n"
              "      \"access\": \"me\",\n"
              "      \"copies\": 2\n"
              "    },\n"
              "    \"key\": \"00112233445566778899aabbccddeeff\"\n"
              "  },\n"
              "  {\n"
              "    \"owner\": 0,\n"
              "    \"spec\": {\n"
              "      \"name\": \"Work\",\n"
              "      \"size\": 1073741824,\n"
              "      \"access\": \"me\",\n"
              "      \"keepFiles\": true,\n"
              "      \"copies\": 2\n"
              "    },\n"
              "    \"key\": \"00112233445566778899aabbccddeeff\",\n"
              "    \"lastSaved\": 1718000000,\n"
              "    \"onHold\": true\n"
              "  }\n"
              "]");
    // An empty list is written on a single line.
    EXPECT_EQ(entries_text({}), "[]");
}

TEST(StartupFile, ReadsBackWhatItWrote) {
    Entry kept = work_entry();
    kept.last_saved = 5;
    kept.on_hold = true;
    auto read = parse_entries(entries_text({work_entry(), kept}));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].spec, work_entry().spec);
    // With no lastSaved in the text, last_saved reads back empty.
    EXPECT_FALSE((*read)[0].last_saved);
    EXPECT_EQ((*read)[1].last_saved, 5u);
    EXPECT_TRUE((*read)[1].on_hold);
}

// The reason of a hold is an added field: files without it still load, and
// one that does not read costs nothing but itself.
TEST(StartupFile, KeepsWhyTheCopiesAreOnHold) {
    Entry held = work_entry();
    held.on_hold = true;
    held.hold_reason = protocol::HoldReason{2, 1718000000, "its saved files could not all be brought back: x"};
    std::string text = entries_text({held});
    // Searched for rather than compared whole: only the holdReason block and its place right after
    // onHold are checked.
    EXPECT_NE(text.find("    \"onHold\": true,\n"
                        "    \"holdReason\": {\n"
                        "      \"copy\": 2,\n"
                        "      \"savedAt\": 1718000000,\n"
                        "      \"reason\": \"its saved files could not all be brought back: x\"\n"
                        "    }\n"),
              std::string::npos)
        << text;
    auto read = parse_entries(text);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0].hold_reason, held.hold_reason);

    struct Case {
        const char* text;
        bool has_reason;
    };
    for (const Case& c : {
             // A holdReason that is a string or has a negative copy is dropped while onHold and
             // the entry still load; only a full object gives a reason.
             Case{R"([{"owner":1,"spec":{"name":"a","size":1},"onHold":true}])", false},
             Case{R"([{"owner":1,"spec":{"name":"a","size":1},"onHold":true,"holdReason":"why"}])", false},
             Case{R"([{"owner":1,"spec":{"name":"a","size":1},"onHold":true,"holdReason":{"copy":-1}}])", false},
             Case{R"([{"owner":1,"spec":{"name":"a","size":1},"onHold":true,)"
                  R"("holdReason":{"copy":1,"savedAt":2,"reason":"r"}}])",
                  true},
         }) {
        SCOPED_TRACE(c.text);
        auto entries = parse_entries(c.text);
        ASSERT_TRUE(entries);
        EXPECT_TRUE((*entries)[0].on_hold);
        EXPECT_EQ((*entries)[0].hold_reason.has_value(), c.has_reason);
    }
}

TEST(StartupFile, RejectsWhatIsNoEntriesFile) {
    // Refused in turn: empty text, an object instead of an array, an element that is no object, a
    // missing owner, a negative owner, and an onHold that is not a boolean.
    for (const char* text : {"", "{}", "[1]", "[{\"spec\":{\"name\":\"a\",\"size\":1}}]",
                             "[{\"owner\":-1,\"spec\":{\"name\":\"a\",\"size\":1}}]",
                             "[{\"owner\":1,\"spec\":{\"name\":\"a\",\"size\":1},\"onHold\":1}]",
                             "garbage"})
        EXPECT_FALSE(parse_entries(text)) << text;
    // The unknown field x is ignored, and an entry without a key loads with an empty one.
    auto keyless = parse_entries("[{\"owner\":1,\"spec\":{\"name\":\"a\",\"size\":1},\"x\":2}]");
    ASSERT_TRUE(keyless);
    EXPECT_EQ((*keyless)[0].key, "");
}

TEST(Keys, AreThirtyTwoHexDigits) {
    auto key = make_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two keys made one after the other differ.
    EXPECT_NE(*key, *make_key());
}

TEST(SaveIntervals, KeepByteOrderAndNeverStoreTheDefault) {
    Intervals intervals;
    // 10 minutes is the default, so user 7's value is not stored and setting 999 back to 10 below
    // removes it.
    intervals = with_save_minutes(intervals, 999, 5);
    intervals = with_save_minutes(intervals, 1000, 30);
    intervals = with_save_minutes(intervals, 7, 10);
    // Keys are ordered as strings, so "1000" comes before "999".
    EXPECT_EQ(intervals_text(intervals), "{\n  \"1000\": 30,\n  \"999\": 5\n}");
    EXPECT_EQ(save_minutes_of(intervals, 999), 5u);
    // User 7 has nothing stored and gets the default of 10.
    EXPECT_EQ(save_minutes_of(intervals, 7), 10u);
    intervals = with_save_minutes(intervals, 999, 10);
    EXPECT_EQ(intervals_text(intervals), "{\n  \"1000\": 30\n}");
    EXPECT_EQ(intervals_text({}), "{}");
}

TEST(SaveIntervals, AllowOnlyTheFourValues) {
    for (uint32_t minutes : {0u, 5u, 10u, 30u}) EXPECT_TRUE(allowed_save_minutes(minutes));
    for (uint32_t minutes : {1u, 15u, 60u, 4294967295u}) EXPECT_FALSE(allowed_save_minutes(minutes));
}

TEST(SaveIntervals, ReadOnlyUserIdsToMinutes) {
    // An array, or a value that is not a number, fails the whole file.
    EXPECT_FALSE(parse_intervals("[]"));
    EXPECT_FALSE(parse_intervals("{\"5\": \"5\"}"));
    auto read = parse_intervals("{\"999\": 5, \"0\": 30, \"12\": 10}");
    ASSERT_TRUE(read);
    // "12": 10 holds the default and is dropped on reading.
    EXPECT_EQ(intervals_text(*read), "{\n  \"0\": 30,\n  \"999\": 5\n}");
}

TEST(SaveIntervals, IgnoreKeysThatAreNoUserIds) {
    // A key of a later version, or one added by hand, leaves every
    // user's interval as it was.
    struct Case {
        std::string_view text;
        std::string_view kept;
    };
    // Dropped: "007" with a leading zero, "4294967296" beyond 32 bits, "-1" and the empty key;
    // "12": 0 stays, since 0 is an allowed value and not the default.
    const Case cases[] = {
        {"{\"alice\": 5, \"1000\": 30}", "{\n  \"1000\": 30\n}"},
        {"{\"comment\": \"by hand\", \"999\": 5}", "{\n  \"999\": 5\n}"},
        {"{\"007\": 5, \"4294967296\": 30, \"-1\": 0, \"\": 5, \"12\": 0}", "{\n  \"12\": 0\n}"},
        {"{\"version\": {\"major\": 2}}", "{}"},
    };
    for (const auto& c : cases) {
        auto read = parse_intervals(c.text);
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(intervals_text(*read), c.kept) << c.text;
    }
}

}  // namespace
}  // namespace volimod
