/*
 * Exercises schema validation, path confinement, link resolution and request binding. Most tests
 * are tables of inputs with the expected result or message, so a new rule usually means a new row.
 * The path tests work on a real folder tree with links, made before each test and removed after
 * it. Error texts are compared in full in several places, so rewording a message breaks them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "server/core/pathutil/path_util.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/profile_files/profile_paths.h"
#include "server/modules/material_profiles/profile_files/profile_schema.h"
#include "server/modules/material_profiles/profile_files/request_binding.h"

namespace varnod::modules::profile_files {
namespace {

namespace fs = std::filesystem;
using common::Json;

// One property for each kind of rule: an integer with bounds, a fractional number with a negative
// minimum, a pattern, a text length and a plain boolean. Temp and Id are required, and the
// position of each property matters to the test that reads them back by index.
constexpr char kSchema[] = R"({
  "type": "object",
  "properties": {
    "Temp": {"type": "integer", "minimum": 0, "maximum": 500, "default": 210},
    "Flow": {"type": "number", "minimum": -0.04, "maximum": 10},
    "Id": {"type": "string", "pattern": "^[a-f0-9]{4}$"},
    "Name": {"type": "string", "minLength": 1, "maxLength": 8},
    "Outer": {"type": "boolean"}
  },
  "required": ["Temp", "Id"]
})";

CompiledSchema Compiled() {
  auto s = CompiledSchema::Compile(kSchema);
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

// The bounds are inclusive: 0 and 500 pass while -1 and 501 fail. Unknown properties such as Extra
// are accepted. When two properties are wrong, both appear in one message, Outer before Temp,
// although Temp comes first in the schema and in the document.
TEST(ProfileSchema, ValidatesWithWholeNumbersAsIntegersAndNamesEachViolation) {
  const CompiledSchema schema = Compiled();
  struct Case {
    const char* doc;
    const char* want;  // "" when valid
  } cases[] = {
      {R"({"Temp": 210, "Id": "ab12"})", ""},
      {R"({"Temp": 210.0, "Id": "ab12"})", ""},  // a whole number is an integer
      {R"({"Temp": 0, "Id": "ab12", "Flow": -0.04, "Name": "x", "Extra": [1]})", ""},
      {R"({"Temp": 500, "Id": "ab12", "Flow": 10, "Name": "12345678"})", ""},
      {R"({"Temp": 210.5, "Id": "ab12"})", "- Temp: Value type not permitted by 'type' constraint."},
      {R"({"Temp": 501, "Id": "ab12"})", "- Temp: Expected number less than or equal to 500.000000"},
      {R"({"Temp": -1, "Id": "ab12"})", "- Temp: Expected number greater than or equal to 0.000000"},
      {R"({"Temp": 1, "Id": "ab12", "Flow": -0.05})", "- Flow: Expected number greater than or equal to -0.040000"},
      {R"({"Temp": 1, "Id": "AB12"})", "- Id: Failed to match regex specified by 'pattern' constraint."},
      {R"({"Temp": 1, "Id": "ab12", "Name": ""})", "- Name: String should be no fewer than 1 characters in length."},
      {R"({"Temp": 1, "Id": "ab12", "Name": "123456789"})", "- Name: String should be no more than 8 characters in length."},
      {R"({"Temp": "210", "Id": "ab12", "Outer": 1})",
       "- Outer: Value type not permitted by 'type' constraint.\n- Temp: Value type not permitted by 'type' constraint."},
      {R"({"Id": "ab12"})", "- required: Missing required property 'Temp'."},
  };
  // An empty `want` marks a valid document; otherwise the text must follow the fixed first line of
  // the error.
  for (const auto& c : cases) {
    auto st = schema.Validate(Json::parse(c.doc));
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.doc << ": " << st.error().Message();
      continue;
    }
    // ASSERT ends the test here, because reading the error of a successful result below would make
    // no sense.
    ASSERT_FALSE(st) << c.doc;
    EXPECT_TRUE(st.error().Is(kValidationFailed));
    EXPECT_EQ(st.error().Message(), std::string("validation failed:\n") + c.want) << c.doc;
  }
}

TEST(ProfileSchema, ReadsBackEachPropertysBoundsInSchemaOrder) {
  const CompiledSchema schema = Compiled();
  const auto& props = schema.Properties();
  ASSERT_EQ(props.size(), 5u);
  EXPECT_EQ(props[0].first, "Temp");
  EXPECT_EQ(props[0].second.Minimum, 0.0);
  EXPECT_EQ(props[0].second.Maximum, 500.0);
  EXPECT_TRUE(props[0].second.Required);
  EXPECT_EQ(props[1].first, "Flow");
  EXPECT_EQ(props[1].second.Minimum, -0.04);
  EXPECT_FALSE(props[1].second.Required);
  EXPECT_EQ(props[2].first, "Id");
  // A rule the schema does not state is an empty optional, not zero.
  EXPECT_FALSE(props[2].second.Minimum.has_value());
  EXPECT_TRUE(props[2].second.Required);
  EXPECT_EQ(props[3].second.MinLength, 1);
  EXPECT_EQ(props[3].second.MaxLength, 8);
  EXPECT_FALSE(props[4].second.Maximum || props[4].second.MinLength || props[4].second.Required);

  EXPECT_FALSE(CompiledSchema::Compile("[1]"));
  // A misspelled type name is refused at compile time, not silently ignored.
  EXPECT_FALSE(CompiledSchema::Compile(R"({"type": "object", "properties": {"a": {"type": "intger"}}})"));
}

TEST(ProfileSchema, ParsesObjectsWithDoublesAndWritesThemSorted) {
  // A JSON null is a success that holds no map, which callers must tell apart from an error.
  auto null = ParseToMap("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
  // An array, a bare string, a cut-off object, no input and text after the object are all refused.
  for (const char* bad : {"[1]", "\"x\"", "{", "", "{} x"}) {
    auto r = ParseToMap(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kInvalidJson));
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the parser's own wording open.
    EXPECT_EQ(r.error().Message().rfind("invalid JSON: ", 0), 0u) << r.error().Message();
  }
  auto map = ParseToMap(R"({"b": 1, "a": {"z": 2.50, "y": [3, {"d": 0, "c": "<&>"}]}, "e": {}})");
  ASSERT_TRUE(map && *map);
  // The integer 1 is stored as a double, like the other numbers.
  EXPECT_TRUE((**map)["b"].is_number_float());
  // Keys are sorted at each level while array elements keep their order. The characters <, > and &
  // are escaped, 2.50 becomes 2.5, and the whole double 1 is written without a fraction.
  EXPECT_EQ(*MarshalSorted(**map), R"({"a":{"y":[3,{"c":"\u003c\u0026\u003e","d":0}],"z":2.5},"b":1,"e":{}})");
  EXPECT_EQ(*MarshalSorted(Json{{"b", 30.0}, {"a", 0.07}}, "    "), "{\n    \"a\": 0.07,\n    \"b\": 30\n}");
}

// Builds two profile folders, user and builtin, beside two that are not allowed, outside and temp.
// The links in user cover the cases that matter: a folder link and a text link leading out, and
// one leading to the other allowed folder. The alias link reaches user from elsewhere.
class ProfileFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    // Expected canonical paths begin with this root, which therefore must not itself lie behind a
    // link.
    char tmpl[] = "/tmp/profile-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"user/sub", "builtin", "outside", "temp"}) fs::create_directories(root_ + "/" + d);
    std::ofstream(root_ + "/outside/secret") << "x";
    std::ofstream(root_ + "/builtin/PLA") << "{}";
    fs::create_directory_symlink(root_ + "/outside", root_ + "/user/escape");
    fs::create_symlink(root_ + "/outside/secret", root_ + "/user/secret-link");
    fs::create_symlink(root_ + "/builtin/PLA", root_ + "/user/pla-link");
    fs::create_directory_symlink(root_ + "/user", root_ + "/alias");
  }
  // remove_all deletes links themselves without following them.
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

// What counts is where a path ends up, not how it is spelled: alias/x is accepted as user/x, while
// user/escape/secret is refused. With `follow_final` false the last link is not followed, so
// secret-link is accepted as itself, but links in the folders before it still are, which is why
// escape/new is refused.
TEST_F(ProfileFolders, ConfinesPathsWhereverTheirLinksLead) {
  // The second folder ends in a slash on purpose; that must not change the result.
  const Folders folders({root_ + "/user", root_ + "/builtin/"});
  struct Case {
    std::string path;
    bool follow_final;
    std::string want;  // the canonical path, "" when refused
  } cases[] = {
      {root_ + "/user/new.json", true, root_ + "/user/new.json"},
      {root_ + "/user//sub/./deep/x", true, root_ + "/user/sub/deep/x"},
      {root_ + "/user/sub/../x", true, root_ + "/user/x"},
      {root_ + "/alias/x", true, root_ + "/user/x"},
      {root_ + "/builtin/PLA", true, root_ + "/builtin/PLA"},
      {root_ + "/user/pla-link", true, root_ + "/builtin/PLA"},
      {root_ + "/user/secret-link", false, root_ + "/user/secret-link"},  // the link itself
      {root_ + "/user/secret-link", true, ""},
      {root_ + "/user/escape/secret", true, ""},
      {root_ + "/user/escape/new", false, ""},
      {root_ + "/user/../outside/secret", true, ""},
      {root_ + "/user/missing/../../outside/x", true, ""},
      {root_ + "/temp/tool0-profile-temp.json", true, ""},
      {root_ + "/user", true, ""},  // the folder itself holds no profile
      {root_ + "/user/", true, ""},
      {"user/x", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    auto got = folders.Confine(c.path, c.follow_final);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path << " -> " << *got;
      EXPECT_TRUE(got.error().Is(kOutsideFolders));
      EXPECT_EQ(got.error().Message(), "Path is outside the profile folders: " + c.path);
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST_F(ProfileFolders, APathWithANulByteIsRefusedAsBadInput) {
  const Folders folders({root_ + "/user"});
  // The count of 9 covers "/user/a", the zero byte and "b"; without it the text would end at the
  // zero.
  const std::string nul = root_ + std::string("/user/a\0b", 9);
  auto got = folders.Confine(nul, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(pathutil::kPathHasNul));
  // Malformed input maps to 400, while a well-formed path outside the folders maps to 403.
  EXPECT_EQ(RefusalStatus(got.error()), 400);
  EXPECT_EQ(RefusalStatus(folders.Confine("/etc/x", true).error()), 403);
}

TEST_F(ProfileFolders, ResolvesLinkChainsAndReportsMissingTargetsAsNothing) {
  // tool0 needs two steps, first to pla-link and then to builtin/PLA. tool1 points to a name that
  // was never created.
  fs::create_symlink(root_ + "/user/pla-link", root_ + "/temp/tool0-profile-link");
  fs::create_symlink(root_ + "/user/gone", root_ + "/temp/tool1-profile-link");
  auto chain = ResolveExisting(root_ + "/temp/tool0-profile-link");
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, root_ + "/builtin/PLA");
  EXPECT_EQ(*ResolveExisting(root_ + "/builtin/PLA"), root_ + "/builtin/PLA");
  // The first star unwraps the result, so a dangling link is a success without a path, not an
  // error. The next line expects the same where no link exists at all.
  EXPECT_EQ(*ResolveExisting(root_ + "/temp/tool1-profile-link"), std::nullopt);
  EXPECT_EQ(*ResolveExisting(root_ + "/temp/tool2-profile-link"), std::nullopt);
}

TEST(ProfilePaths, CleansAndNamesLikeStoredPaths) {
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("/a//b/./c/"), "/a/b/c");
  // A ".." at the root has nothing to remove and disappears.
  EXPECT_EQ(Clean("/../a"), "/a");
  EXPECT_EQ(Base("/a/b/PLA (DRAVIK)"), "PLA (DRAVIK)");
  // A trailing slash is ignored, so the folder's own name is returned.
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Join("/storage/dravserver/", "materials"), "/storage/dravserver/materials");
}

// A tool id must be a whole number from 0 to 255; 3.0 counts as whole, but the text "1" does not
// count as a number. A required text must not be empty. An optional member may be null or absent,
// and unknown members are ignored.
TEST(RequestBinding, AppliesTheRecordsRules) {
  const std::vector<Member> rules{{"path", MemberType::kText, true},
                                  {"tool_id", MemberType::kToolId, true},
                                  {"data", MemberType::kBytes, false}};
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"path": "/a", "tool_id": 0})", true},
      {R"({"path": "/a", "tool_id": 255, "data": null, "other": [1]})", true},
      {R"({"path": "/a", "tool_id": 3.0})", true},
      {R"({"path": "", "tool_id": 0})", false},
      {R"({"tool_id": 0})", false},
      {R"({"path": 5, "tool_id": 0})", false},
      {R"({"path": "/a"})", false},
      {R"({"path": "/a", "tool_id": -1})", false},
      {R"({"path": "/a", "tool_id": 256})", false},
      {R"({"path": "/a", "tool_id": 1.5})", false},
      {R"({"path": "/a", "tool_id": "1"})", false},
      {R"({"path": "/a", "tool_id": 1, "data": "not base64!"})", false},
      {R"([{"path": "/a", "tool_id": 1}])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto bound = BindBody(c.body, rules);
    EXPECT_EQ(static_cast<bool>(bound), c.ok) << c.body;
    if (!bound) {
      EXPECT_TRUE(bound.error().Is(kBindError));
    }
  }
  // The bytes travel as Base64 in the body and come back decoded.
  auto bound = BindBody(Json{{"path", "/p"}, {"tool_id", 7}, {"data", fs_rw::EncodeBase64("{\"a\":1}")}}.dump(), rules);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->Text("path"), "/p");
  EXPECT_EQ(bound->ToolId("tool_id"), 7);
  EXPECT_EQ(bound->Bytes("data"), "{\"a\":1}");
  // Absent optional bytes read as nothing, which differs from present but empty ones.
  EXPECT_EQ(BindBody(R"({"path": "/p", "tool_id": 1})", rules)->Bytes("data"), std::nullopt);
}

}  // namespace
}  // namespace varnod::modules::profile_files
