// Reading and writing templates: the user's file and the --json list.
#include <gtest/gtest.h>

#include "user/templates/builtin.h"
#include "user/templates/json.h"

namespace {

using user::RedirectTarget;
using user::Template;

// The exact text the writer must produce: two-space indents, keys in the order title, spec,
// startup, redirects, and a closing newline. The second template shows what is left out: no
// folder, folders, seed or redirects, and keepFiles only when true.
const char* full_file = R"({
  "templates": [
    {
      "title": "Build",
      "spec": {
        "name": "Obj",
        "size": 1073741824,
        "access": "me",
        "folder": "/home/ann/obj",
        "folders": [
          "Temp"
        ],
        "seed": "/home/ann/seed",
        "keepFiles": true,
        "copies": 3
      },
      "startup": true,
      "redirects": [
        {
          "kind": "known",
          "value": "nugethttp"
        },
        {
          "kind": "app",
          "value": "Code"
        },
        {
          "kind": "folder",
          "value": "/home/ann/.cache/x"
        }
      ]
    },
    {
      "title": "Plain",
      "spec": {
        "name": "P",
        "size": 8388608,
        "access": "all",
        "copies": 2
      },
      "startup": false
    }
  ]
}
)";

// Matches the first entry of full_file field for field. The spec is filled by position as name,
// size, access, folder, folders, seed, keep files, copies, and the known folder nuget_http is
// written as "nugethttp".
Template full_template() {
    Template value;
    value.title = "Build";
    value.spec = {"Obj", 1073741824, protocol::Access::me, "/home/ann/obj", {"Temp"}, "/home/ann/seed", true, 3};
    value.startup = true;
    value.redirects = {RedirectTarget::of_known(user::KnownFolder::nuget_http), RedirectTarget::of_app("Code"),
                       RedirectTarget::of_folder("/home/ann/.cache/x")};
    return value;
}

// Startup keeps its default of false and redirects stay empty, which is why its JSON has no
// redirects key.
Template plain_template() {
    Template value;
    value.title = "Plain";
    value.spec = {"P", 8388608, protocol::Access::all, std::nullopt, {}, std::nullopt, false, 2};
    return value;
}

TEST(TemplateFile, WrittenPrettyAndReadBack) {
    std::vector<Template> templates{full_template(), plain_template()};
    // Writing must match byte for byte, and reading the same text must give back equal templates,
    // so the two directions stay in step.
    EXPECT_EQ(user::templates_file_text(templates), full_file);
    EXPECT_EQ(user::parse_templates_file(full_file), templates);
    // Built-in templates survive the round trip too.
    EXPECT_EQ(user::parse_templates_file(user::templates_file_text(user::built_in_templates())),
              user::built_in_templates());
    // An empty list still writes the templates key, with an empty array.
    EXPECT_EQ(user::templates_file_text({}), "{\n  \"templates\": []\n}\n");
}

TEST(TemplateFile, ATemplateWithoutRedirectsHasNoRedirectsKey) {
    auto json = user::template_to_json(plain_template());
    EXPECT_FALSE(json.contains("redirects"));
    // Unlike listed_json, the keys here keep the writing order rather than a sorted one.
    EXPECT_EQ(json.dump(), R"({"title":"Plain","spec":{"name":"P","size":8388608,"access":"all","copies":2},"startup":false})");
}

TEST(TemplateFile, ReadingOneTemplate) {
    struct Case {
        const char* json;
        const char* error;  // empty: read
    };
    // Each row is one object given straight to template_from_json, and an empty error means it
    // must read. Unknown keys such as "other" are ignored, a null startup is refused rather than
    // taken as absent, and errors inside spec are prefixed with "spec": .
    const Case cases[] = {
        {R"({"title":"T","spec":{"name":"N","size":5}})", ""},
        {R"({"title":"T","spec":{"name":"N","size":5},"startup":true,"redirects":[],"other":1})", ""},
        {R"({"spec":{"name":"N","size":5}})", "\"title\" is missing"},
        {R"({"title":"T"})", "\"spec\" is missing"},
        {R"({"title":7,"spec":{"name":"N","size":5}})", "\"title\" is not a text"},
        {R"({"title":"T","spec":{"name":"N"}})", "\"spec\": \"size\" is missing"},
        {R"({"title":"T","spec":{"name":"N","size":5},"startup":"yes"})", "\"startup\" is not true or false"},
        {R"({"title":"T","spec":{"name":"N","size":5},"startup":null})", "\"startup\" is not true or false"},
        {R"({"title":"T","spec":{"name":"N","size":5},"redirects":{}})", "\"redirects\" is not an array"},
        {R"([1])", "is not an object"},
    };
    for (const Case& c : cases) {
        auto read = user::template_from_json(nlohmann::json::parse(c.json));
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(read) << c.json << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.json;
            EXPECT_EQ(read.error(), c.error) << c.json;
        }
    }
    // A title is kept as written on reading, blanks included. Absent fields fall back to startup
    // false, no redirects, access me and two copies.
    auto minimal = user::template_from_json(nlohmann::json::parse(R"({"title":" T ","spec":{"name":"N","size":5}})"));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->title, " T ");
    EXPECT_FALSE(minimal->startup);
    EXPECT_TRUE(minimal->redirects.empty());
    EXPECT_EQ(minimal->spec.access, protocol::Access::me);
    EXPECT_EQ(minimal->spec.copies, 2u);
    // A target that does not read fails the template, naming the item.
    auto bad_target = user::template_from_json(
        nlohmann::json::parse(R"({"title":"T","spec":{"name":"N","size":5},"redirects":[{"kind":"temp"},{"kind":"x"}]})"));
    ASSERT_FALSE(bad_target);
    // Only the prefix is checked. Items are counted from one, so here the failure lies with the
    // second entry, {"kind":"x"}.
    EXPECT_TRUE(bad_target.error().starts_with("\"redirects\": item 2: ")) << bad_target.error();
}

TEST(TemplateFile, FilesThatAreSetAside) {
    // Any of these makes the whole file unreadable: empty or non-JSON text, a top level that is
    // not an object, a missing or non-array templates, trailing text, or a single bad template
    // among good ones.
    const char* bad[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"templates":{}})",
        R"({"templates":[{"title":"T"}]})",
        R"({"templates":[{"title":"A","spec":{"name":"N","size":5}},{"title":"B","spec":{"size":5}}]})",
        R"({"templates":[]} trailing)",
    };
    for (const char* text : bad) EXPECT_EQ(user::parse_templates_file(text), std::nullopt) << text;
    // Keys other than templates at the top level are ignored.
    auto unknown_keys = user::parse_templates_file(R"({"version":3,"templates":[]})");
    ASSERT_TRUE(unknown_keys);
    EXPECT_TRUE(unknown_keys->empty());
}

TEST(TemplateList, JsonKeysInByteOrderWithBuiltIn) {
    // built_in_templates()[2] is the npm template. The listing adds a builtIn flag to each
    // template and sorts keys by byte order at every level, while Plain still omits redirects.
    std::vector<user::ListedTemplate> listed{{user::built_in_templates()[2], true}, {full_template(), false},
                                            {plain_template(), false}};
    std::string text = user::listed_json(listed).dump();
    EXPECT_EQ(text,
              R"([{"builtIn":true,"redirects":[{"kind":"known","value":"npm"}],)"
              R"("spec":{"access":"all","copies":2,"name":"npm","size":2147483648},"startup":true,"title":"npm"},)"
              R"({"builtIn":false,"redirects":[{"kind":"known","value":"nugethttp"},{"kind":"app","value":"Code"},)"
              R"({"kind":"folder","value":"/home/ann/.cache/x"}],"spec":{"access":"me","copies":3,"folder":"/home/ann/obj",)"
              R"("folders":["Temp"],"keepFiles":true,"name":"Obj","seed":"/home/ann/seed","size":1073741824},)"
              R"("startup":true,"title":"Build"},)"
              R"({"builtIn":false,"spec":{"access":"all","copies":2,"name":"P","size":8388608},"startup":false,"title":"Plain"}])");
}

}  // namespace
