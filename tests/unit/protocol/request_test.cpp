// Requests: each kind written byte for byte and read back; the reading
// errors in the order the daemon checks them.
#include <gtest/gtest.h>

#include "protocol/request.h"

namespace protocol {
namespace {

// id and text build the two kinds of DiskRef. They stay distinct on the wire: id(3) is written as
// the number 3, and text("3") as the string "3".
DiskRef id(uint64_t value) { return DiskRef{value}; }
DiskRef text(std::string value) { return DiskRef{std::move(value)}; }

// Only the two required fields are set here. A size of 2147483648 needs more than 32 bits, so it
// checks that size is carried as 64 bits.
DiskSpec plain_spec() { return DiskSpec{.name = "Build", .size = 2147483648}; }

// Every field differs from its default, so each one must appear when written. This pairs with
// plain_spec, which shows which fields are left out.
DiskSpec full_spec() {
    return DiskSpec{.name = "Work",
                    .size = 1048576,
                    .access = Access::all,
                    .folder = "/home/alice/work",
                    .folders = {"cache", "tmp/x"},
                    .seed = "/home/alice/seed",
                    .keep_files = true,
                    .copies = 5};
}

// One case per request kind: name feeds SCOPED_TRACE, and json is the exact bytes that
// write_request must produce and read_request must turn back into request.
struct Written {
    const char* name;
    Request request;
    std::string json;
};

// Each line starts with version and request, then the fields in the request's own order. Flags
// such as force, startup, free_name and without_folders are always written. key is written only
// when set, and an empty key is still written as "" (see eject_empty_key). In configure, only the
// set fields of change appear, so an empty change writes {}. Top-level fields use snake_case while
// spec and change fields use keepFiles. The save case uses the largest 64-bit disk number.
// text_escapes shows that a quote, a backslash and a newline are escaped while é stays as raw
// UTF-8.
const std::vector<Written> written = {
    {"status", request::Status{}, R"({"version":1,"request":"status"})"},
    {"create_plain", request::Create{.spec = plain_spec()},
     R"({"version":1,"request":"create","spec":{"name":"Build","size":2147483648,"access":"me","copies":2},"startup":false,"free_name":false})"},
    {"create_full", request::Create{.spec = full_spec(), .startup = true, .free_name = true},
     R"({"version":1,"request":"create","spec":{"name":"Work","size":1048576,"access":"all","folder":"/home/alice/work","folders":["cache","tmp/x"],"seed":"/home/alice/seed","keepFiles":true,"copies":5},"startup":true,"free_name":true})"},
    {"eject_id_key", request::Eject{.disk = id(3), .force = true, .key = "k1"},
     R"({"version":1,"request":"eject","disk":3,"force":true,"key":"k1"})"},
    {"eject_text", request::Eject{.disk = text("work")}, R"({"version":1,"request":"eject","disk":"work","force":false})"},
    {"eject_empty_key", request::Eject{.disk = text("3"), .key = ""},
     R"({"version":1,"request":"eject","disk":"3","force":false,"key":""})"},
    {"erase", request::Erase{.disk = text("/media/alice/w"), .without_folders = true},
     R"({"version":1,"request":"erase","disk":"/media/alice/w","without_folders":true})"},
    {"erase_key", request::Erase{.disk = id(9), .key = "k"},
     R"({"version":1,"request":"erase","disk":9,"without_folders":false,"key":"k"})"},
    {"make_folders", request::MakeFolders{.disk = id(7)}, R"({"version":1,"request":"make-folders","disk":7})"},
    {"resize", request::Resize{.disk = text("w"), .size = 1073741824},
     R"({"version":1,"request":"resize","disk":"w","size":1073741824})"},
    {"configure_full",
     request::Configure{.disk = text("w"),
                        .change = {.name = "x", .folders = std::vector<std::string>{}, .startup = false,
                                   .seed = "/s", .keep_files = true, .copies = 3},
                        .key = "abc"},
     R"({"version":1,"request":"configure","disk":"w","change":{"name":"x","folders":[],"startup":false,"seed":"/s","keepFiles":true,"copies":3},"key":"abc"})"},
    {"configure_one", request::Configure{.disk = id(4), .change = {.folders = std::vector<std::string>{"a"}}},
     R"({"version":1,"request":"configure","disk":4,"change":{"folders":["a"]}})"},
    {"configure_if_no_copies", request::ConfigureIfNoCopies{.disk = id(2), .change = {}},
     R"({"version":1,"request":"configure-if-no-copies","disk":2,"change":{}})"},
    {"startup_add", request::StartupAdd{.disk = text("w")}, R"({"version":1,"request":"startup-add","disk":"w"})"},
    {"startup_remove", request::StartupRemove{.disk = text("w"), .key = "k"},
     R"({"version":1,"request":"startup-remove","disk":"w","key":"k"})"},
    {"startup_remove_if_no_copies", request::StartupRemoveIfNoCopies{.disk = id(1)},
     R"({"version":1,"request":"startup-remove-if-no-copies","disk":1})"},
    {"startup_remove_if_idle", request::StartupRemoveIfIdle{.disk = text("w"), .key = ""},
     R"({"version":1,"request":"startup-remove-if-idle","disk":"w","key":""})"},
    {"startup_create", request::StartupCreate{.disk = text("w")},
     R"({"version":1,"request":"startup-create","disk":"w"})"},
    {"history", request::History{.hours = 24}, R"({"version":1,"request":"history","hours":24})"},
    {"save", request::Save{.disk = id(18446744073709551615u)},
     R"({"version":1,"request":"save","disk":18446744073709551615})"},
    {"copies", request::Copies{.disk = text("w")}, R"({"version":1,"request":"copies","disk":"w"})"},
    {"restore_copy_id", request::RestoreCopy{.disk = text("w"), .number = 2, .id = 77, .force = true},
     R"({"version":1,"request":"restore-copy","disk":"w","number":2,"id":77,"force":true})"},
    {"restore_copy", request::RestoreCopy{.disk = text("w"), .number = 1},
     R"({"version":1,"request":"restore-copy","disk":"w","number":1,"force":false})"},
    {"keep_current", request::KeepCurrent{.disk = text("w"), .key = "k"},
     R"({"version":1,"request":"keep-current","disk":"w","key":"k"})"},
    {"save_interval", request::SaveInterval{.minutes = 30}, R"({"version":1,"request":"save-interval","minutes":30})"},
    {"text_escapes", request::Eject{.disk = text("a \"b\"\\c\n\xC3\xA9")},
     R"({"version":1,"request":"eject","disk":"a \"b\"\\c\né","force":false})"},
};

TEST(Request, WrittenByteForByteAndReadBack) {
    // Writing is checked before reading, so a mismatch in either direction shows under the case's
    // name.
    for (const auto& [name, request, json] : written) {
        SCOPED_TRACE(name);
        EXPECT_EQ(write_request(request), json);
        auto read = read_request(json);
        // ASSERT stops this case before *read is dereferenced on an error.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, request);
    }
}

TEST(Request, KindNames) {
    // Kind names are the wire spellings, with hyphens where the types use camel case.
    EXPECT_EQ(kind_of(request::StartupRemoveIfIdle{}), "startup-remove-if-idle");
    EXPECT_EQ(kind_of(request::ConfigureIfNoCopies{}), "configure-if-no-copies");
    EXPECT_EQ(kind_of(request::SaveInterval{}), "save-interval");
}

// Inputs that read correctly but would not be written this way, so they have no round trip and
// only the reading side is checked.
struct Accepted {
    const char* name;
    std::string bytes;
    Request request;
};

// Whitespace of any of the four JSON kinds is allowed around and between tokens. Unknown keys are
// skipped at the top level and inside spec, whatever values they hold. Fields may come in any
// order. A spec with only name and size gets access me, keep_files false and copies 2. A digit
// string for disk stays text and is not turned into a number. Both integer ranges are accepted up
// to their largest values. A key that appears once in each of two sibling objects is not a repeat.
const std::vector<Accepted> accepted = {
    {"whitespace_around_and_inside", " \n\t{ \"version\" : 1 ,\r\n \"request\" : \"status\" } \n\t\r ",
     request::Status{}},
    {"unknown_keys_ignored",
     R"({"version":1,"extra":[1,{"a":null}],"request":"eject","disk":"w","more":{"x":1}})",
     request::Eject{.disk = text("w")}},
    {"unknown_keys_in_spec",
     R"({"version":1,"request":"create","spec":{"name":"a","size":1,"colour":"red"}})",
     request::Create{.spec = {.name = "a", .size = 1}}},
    {"fields_in_any_order", R"({"key":"k","force":true,"disk":5,"request":"eject","version":1})",
     request::Eject{.disk = id(5), .force = true, .key = "k"}},
    {"create_defaults", R"({"version":1,"request":"create","spec":{"name":"a","size":5}})",
     request::Create{.spec = {.name = "a", .size = 5, .access = Access::me, .keep_files = false, .copies = 2}}},
    {"eject_without_key", R"({"version":1,"request":"eject","disk":3})", request::Eject{.disk = id(3)}},
    {"disk_text_of_digits", R"({"version":1,"request":"eject","disk":"3"})", request::Eject{.disk = text("3")}},
    {"save_interval_15", R"({"version":1,"request":"save-interval","minutes":15})", request::SaveInterval{15}},
    {"largest_u32", R"({"version":1,"request":"history","hours":4294967295})", request::History{4294967295u}},
    {"largest_u64", R"({"version":1,"request":"resize","disk":1,"size":18446744073709551615})",
     request::Resize{.disk = id(1), .size = 18446744073709551615u}},
    {"same_key_in_sibling_objects",
     R"({"version":1,"request":"configure","disk":1,"change":{"name":"n"},"x":{"name":"m"}})",
     request::Configure{.disk = id(1), .change = {.name = "n"}}},
};

TEST(Request, ReadsWhatTheProtocolAllows) {
    // ASSERT_TRUE stops at the first refused case, so a later case is not reached through an
    // invalid *read.
    for (const auto& [name, bytes, request] : accepted) {
        SCOPED_TRACE(name);
        auto read = read_request(bytes);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, request);
    }
}

// Bytes that must be refused, each with the exact Problem that read_request returns.
struct Refused {
    const char* name;
    std::string bytes;
    Problem problem;
};

// The refusal carries the number 1, the version the reader accepts.
const Problem version_refusal = problem::Version{1};
const Problem bad = problem::BadRequest{};

// The groups follow the reader's checks. Bytes that are not exactly one JSON value are refused as
// bad before any version check: this covers a byte order mark, invalid UTF-8 and anything after
// the value. After that, any top-level value that is not an object with an integer version of 1
// gets the version refusal, even when it is also an unknown kind or repeats a key. Only then are
// the kind, repeated keys and the field types checked. Version 1.0 and 1e0 are refused, and so are
// disk 3.0 and size 1e3: integers must be written with no fraction or exponent. Repeated keys are
// refused even inside objects the reader otherwise skips. startup-remove-if-idle needs a key,
// while eject does not.
const std::vector<Refused> refused = {
    // Another version, or no envelope at all: the version refusal.
    {"version_2", R"({"version":2,"request":"status"})", version_refusal},
    {"version_float", R"({"version":1.0,"request":"status"})", version_refusal},
    {"version_exponent", R"({"version":1e0,"request":"status"})", version_refusal},
    {"version_text", R"({"version":"1","request":"status"})", version_refusal},
    {"version_missing", R"({"request":"status"})", version_refusal},
    {"version_null", R"({"version":null,"request":"status"})", version_refusal},
    {"version_negative", R"({"version":-1,"request":"status"})", version_refusal},
    {"array", R"([{"version":1,"request":"status"}])", version_refusal},
    {"bare_string", R"("status")", version_refusal},
    {"bare_number", "1", version_refusal},
    {"version_2_with_unknown_kind", R"({"version":2,"request":"launch"})", version_refusal},
    {"version_2_with_repeated_key", R"({"version":2,"request":"status","request":"status"})", version_refusal},
    // Not one JSON value.
    {"empty", "", bad},
    {"only_whitespace", " \n ", bad},
    {"trailing_garbage", R"({"version":1,"request":"status"} x)", bad},
    {"two_values", R"({"version":1,"request":"status"}{})", bad},
    {"unfinished", R"({"version":1,"request":"status")", bad},
    {"byte_order_mark", "\xEF\xBB\xBF{\"version\":1,\"request\":\"status\"}", bad},
    {"invalid_utf8", "{\"version\":1,\"request\":\"eject\",\"disk\":\"a\xFF\"}", bad},
    {"nul_after_value", std::string("{\"version\":1,\"request\":\"status\"}\0x", 34), bad},
    // Not a known request with valid fields.
    {"unknown_kind", R"({"version":1,"request":"launch"})", bad},
    {"kind_missing", R"({"version":1})", bad},
    {"kind_not_text", R"({"version":1,"request":3})", bad},
    {"disk_missing", R"({"version":1,"request":"eject"})", bad},
    {"disk_negative", R"({"version":1,"request":"eject","disk":-1})", bad},
    {"disk_fraction", R"({"version":1,"request":"eject","disk":2.5})", bad},
    {"disk_float_integral", R"({"version":1,"request":"eject","disk":3.0})", bad},
    {"disk_null", R"({"version":1,"request":"eject","disk":null})", bad},
    {"disk_boolean", R"({"version":1,"request":"eject","disk":true})", bad},
    {"disk_object", R"({"version":1,"request":"eject","disk":{}})", bad},
    {"disk_beyond_u64", R"({"version":1,"request":"eject","disk":18446744073709551616})", bad},
    {"repeated_field", R"({"version":1,"request":"eject","disk":1,"disk":2})", bad},
    {"repeated_kind", R"({"version":1,"request":"status","request":"status"})", bad},
    {"repeated_version", R"({"version":1,"version":1,"request":"status"})", bad},
    {"repeated_in_spec", R"({"version":1,"request":"create","spec":{"name":"a","size":1,"size":2}})", bad},
    {"repeated_in_unknown_key", R"({"version":1,"request":"status","x":{"a":1,"a":1}})", bad},
    {"force_not_boolean", R"({"version":1,"request":"eject","disk":1,"force":"yes"})", bad},
    {"force_null", R"({"version":1,"request":"eject","disk":1,"force":null})", bad},
    {"key_not_text", R"({"version":1,"request":"eject","disk":1,"key":5})", bad},
    {"idle_without_key", R"({"version":1,"request":"startup-remove-if-idle","disk":"w"})", bad},
    {"hours_beyond_u32", R"({"version":1,"request":"history","hours":4294967296})", bad},
    {"hours_negative", R"({"version":1,"request":"history","hours":-1})", bad},
    {"hours_fraction", R"({"version":1,"request":"history","hours":1.5})", bad},
    {"minutes_missing", R"({"version":1,"request":"save-interval"})", bad},
    {"size_missing", R"({"version":1,"request":"resize","disk":1})", bad},
    {"size_exponent", R"({"version":1,"request":"resize","disk":1,"size":1e3})", bad},
    {"number_missing", R"({"version":1,"request":"restore-copy","disk":1})", bad},
    {"copy_id_text", R"({"version":1,"request":"restore-copy","disk":1,"number":1,"id":"7"})", bad},
    {"spec_missing", R"({"version":1,"request":"create"})", bad},
    {"spec_not_object", R"({"version":1,"request":"create","spec":[]})", bad},
    {"spec_name_missing", R"({"version":1,"request":"create","spec":{"size":1}})", bad},
    {"spec_size_missing", R"({"version":1,"request":"create","spec":{"name":"a"}})", bad},
    {"access_other", R"({"version":1,"request":"create","spec":{"name":"a","size":1,"access":"everyone"}})", bad},
    {"access_upper_case", R"({"version":1,"request":"create","spec":{"name":"a","size":1,"access":"Me"}})", bad},
    {"access_null", R"({"version":1,"request":"create","spec":{"name":"a","size":1,"access":null}})", bad},
    {"folders_not_texts", R"({"version":1,"request":"create","spec":{"name":"a","size":1,"folders":[1]}})", bad},
    {"keep_files_text", R"({"version":1,"request":"create","spec":{"name":"a","size":1,"keepFiles":"true"}})", bad},
    {"copies_beyond_u32", R"({"version":1,"request":"create","spec":{"name":"a","size":1,"copies":4294967296}})",
     bad},
    {"change_missing", R"({"version":1,"request":"configure","disk":1})", bad},
    {"change_not_object", R"({"version":1,"request":"configure","disk":1,"change":"x"})", bad},
    {"change_startup_text", R"({"version":1,"request":"configure","disk":1,"change":{"startup":"no"}})", bad},
};

TEST(Request, ReadingErrors) {
    // Each case checks that reading fails and that the exact Problem matches, so a bad request
    // answered with the version refusal, or the other way round, also fails.
    for (const auto& [name, bytes, problem] : refused) {
        SCOPED_TRACE(name);
        auto read = read_request(bytes);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), problem);
    }
}

}  // namespace
}  // namespace protocol
