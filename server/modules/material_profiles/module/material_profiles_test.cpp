/*
 * Checks the module at two levels. The schema, migration and decoding tests call functions
 * directly or on one instance that is never started, while the fixture tests start a module in
 * process against a test world and send it requests on its port. In the fixture tests one
 * assignment shows up in several places that have to agree: the profile file, the symlink kept per
 * tool and the in-process cache read by the local client. Leftovers of an earlier run are written
 * before Start(), since start-up is what cleans and migrates them, and print state is set on the
 * world between calls.
 */
#include "server/modules/material_profiles/module/material_profiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "common/civiltime_testing.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/material_profiles/api_client/renaming.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/material_profiles/profile_files/testing/profile_test_world.h"

namespace varnod::modules::material_profiles {
namespace {

namespace fs = std::filesystem;
using common::Json;
using profile_files::testing::ProfileTestWorld;

// Builds the expected error body through the same RequestError type, so tests compare whole
// replies without spelling out the JSON layout.
std::string Envelope(int code, const std::string& message) {
  return requests::RequestError{code, message, {}, nullptr}.JsonText();
}

// Finds the starter by its file name, which is the profile name plus ".json". When it is absent
// the test is marked failed, and the empty object returned still parses, so StarterMap() can
// dereference its result.
std::string_view StarterText() {
  for (const BuiltInFile& f : BuiltInProfileFiles()) {
    if (f.name == std::string(kStarterProfileName) + ".json") return f.content;
  }
  ADD_FAILURE() << "no starter in the built-in set";
  return "{}";
}

// The starter profile as a generic map, numbers as doubles.
Json StarterMap() { return **profile_files::ParseToMap(StarterText()); }

// The schema tests share this one instance. It is const and is not started, so it has no port and
// one test cannot change it for the next.
const MaterialProfiles& Module() {
  static const MaterialProfiles m;
  return m;
}

TEST(MaterialSchema, BoundsTypesAndRequiredKeys) {
  struct Case {
    const char* key;
    Json value;  // null removes the key
    bool valid;
  } cases[] = {
      {"RetractionLength", -0.04, true},   {"RetractionLength", -0.05, false},
      {"UnretractionLength", 10, true},     {"UnretractionLength", 10.01, false},
      {"ZHopMm", 5.01, true},               {"ZHopMm", 5.02, false},
      {"ExtruderTemp", 210.0, true},        {"ExtruderTemp", 210.5, false},
      {"ExtruderTemp", 500, true},          {"ExtruderTemp", 501, false},
      {"ExtruderTemp", "210", false},       {"TableTemp", 150, true},
      {"TableTemp", 151, false},            {"ChamberTemp", 91, false},
      {"RadiatorMaxTemp", 130, true},       {"MinLayerTime", 31, false},
      {"RetractionSpeed", 0, false},        {"RetractionSpeed", 40, true},
      {"ExtractMaterialSpeed", 21, false},  {"RequiredHeaterType", 2, true},
      {"RequiredHeaterType", 3, false},     {"Flag", 65535, true},
      {"Flag", 65536, false},               {"Version", -1, false},
      {"GUID", "0123456789ABCDEF0123456789abcdef", true},
      {"GUID", "0123456789abcdef0123456789abcde", false},
      {"GUID", "0123456789abcdef0123456789abcdef0", false},
      {"GUID", "0123456789abcdef0123456789abcdeg", false},
      {"Name", "", false},                  {"Name", "x", true},
      {"VendorRfid", std::string(40, 'r'), true},
      {"VendorRfid", std::string(41, 'r'), false},
      {"FanOuterOnly", 1, false},           {"BridgeSpeed", 0.5, false},
      {"BridgeFanPrc", 100.5, false},       {"PressureAdvance", 10, true},
      {"MyOwnKey", "kept", true},
      {"VendorRfid", nullptr, false},       {"Version", nullptr, false},
      {"PressureAdvance", nullptr, true},   {"FanOuterOnly", nullptr, true},
      {"BridgeSpeed", nullptr, true},       {"BridgeFanPrc", nullptr, true},
  };
  // Beyond ranges, the table fixes three rules. A whole-valued double such as 210.0 counts as an
  // integer while 210.5 does not, an unknown key is accepted, and PressureAdvance, FanOuterOnly,
  // BridgeSpeed and BridgeFanPrc may be absent while VendorRfid and Version may not.
  for (const auto& c : cases) {
    Json map = StarterMap();
    if (c.value.is_null()) {
      map.erase(c.key);
    } else {
      map[c.key] = c.value;
    }
    EXPECT_EQ(static_cast<bool>(Module().validateProfile(map)), c.valid) << c.key << " = " << c.value.dump();
  }
  // An empty object breaks the required rule many times over. The check with rfind at position 0
  // is a starts-with test, so it pins the heading and the first item but not the order or number
  // of the rest.
  auto st = Module().validateProfile(Json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("validation failed:\n- required: Missing required property", 0), 0u);
}

// A missing or zero bridge speed becomes 30, and a missing or zero bridge fan takes the value of
// FanModelCoolingPrc. A value of the wrong type is not touched by migration.
TEST(MaterialSchema, MigrationFillsTheBridgeValues) {
  struct Case {
    const char* name;
    Json bridge_speed, bridge_fan, fan;  // null: absent
    bool changed;
    Json want_speed, want_fan;           // null: absent afterwards
  } cases[] = {
      {"nothing to do", 10.0, 40.0, 100.0, false, 10.0, 40.0},
      {"no bridge speed", nullptr, 40.0, 100.0, true, 30.0, 40.0},
      {"zero bridge speed", 0.0, 40.0, 100.0, true, 30.0, 40.0},
      {"text bridge speed is left alone", "abc", 40.0, 100.0, false, "abc", 40.0},
      {"zero fan copies the cooling fan", 10.0, 0.0, 30.0, true, 10.0, 30.0},
      {"no fan copies the cooling fan", 10.0, nullptr, 30.0, true, 10.0, 30.0},
      {"nothing to copy still changes", 10.0, 0.0, 0.0, true, 10.0, 0.0},
      {"no cooling fan at all", 10.0, nullptr, nullptr, true, 10.0, nullptr},
  };
  for (const auto& c : cases) {
    Json map = StarterMap();
    // Puts the three keys that migration reads into the state the case asks for; the rest of the
    // starter stays the same.
    for (const auto& [key, value] : {std::pair{"BridgeSpeed", c.bridge_speed}, {"BridgeFanPrc", c.bridge_fan},
                                     {"FanModelCoolingPrc", c.fan}}) {
      if (value.is_null()) {
        map.erase(key);
      } else {
        map[key] = value;
      }
    }
    // Migration edits the map inside the optional, so the results are read from m after the call.
    // The validity result is not checked in this loop, which is about the edits alone.
    std::optional<Json> m = map;
    auto [changed, valid] = Module().migrateAndValidateProfile(m);
    EXPECT_EQ(changed, c.changed) << c.name;
    // An absent key is turned into a null value so that it can be compared with the null in the
    // table. Asking contains() first keeps operator[] from adding the key to the map.
    EXPECT_EQ(m->contains("BridgeSpeed") ? (*m)["BridgeSpeed"] : Json(), c.want_speed) << c.name;
    EXPECT_EQ(m->contains("BridgeFanPrc") ? (*m)["BridgeFanPrc"] : Json(), c.want_fan) << c.name;
  }
  // An optional without a map is reported as an error with nothing changed, rather than being
  // dereferenced.
  std::optional<Json> none;
  auto [changed, valid] = Module().migrateAndValidateProfile(none);
  EXPECT_FALSE(changed);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().Message(), "профиль должен содержать объект JSON");
}

// A built-in has to be a fixed point of the module: no migration, and the same bytes after parsing
// and writing. Anyone adding or editing one must keep its keys sorted and indented by four spaces,
// or the byte comparison here fails.
TEST(MaterialBuiltIns, TwentyTwoProfilesThatPassTheSchemaAsWritten) {
  const auto files = BuiltInProfileFiles();
  ASSERT_EQ(files.size(), 22u);
  std::set<std::string> guids;
  int soluble = 0;
  for (const BuiltInFile& f : files) {
    auto map = profile_files::ParseToMap(f.content);
    // There are two layers to check: the parse may fail, and a parse that succeeds may still hold
    // no map.
    ASSERT_TRUE(map && *map) << f.name;
    std::optional<Json> m = *map;
    auto [changed, valid] = Module().migrateAndValidateProfile(m);
    EXPECT_FALSE(changed) << f.name << " needs migration";
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a valid result.
    EXPECT_TRUE(valid) << f.name << ": " << valid.error().Message();
    // Stored exactly as the module writes it: sorted keys, four-space indentation.
    EXPECT_EQ(*profile_files::MarshalSorted(*m, "    "), f.content) << f.name;
    EXPECT_EQ((*m).size(), 35u) << f.name;
    // ParseToMap gives numbers as doubles, so the integer fields need the kWhole rule; kLiteral
    // would refuse them.
    auto p = DecodeProfile(*m, IntegerNumbers::kWhole);
    ASSERT_TRUE(p) << f.name;
    EXPECT_EQ(p->Version, 3) << f.name;
    EXPECT_TRUE(p->Flag & kFlagBuiltIn) << f.name;
    EXPECT_EQ(p->Name + ".json", f.name);
    EXPECT_GE(p->ExtruderTemp, 210);
    EXPECT_LE(p->ExtruderTemp, 410);
    EXPECT_GE(p->TableTemp, 30);
    EXPECT_LE(p->TableTemp, 150);
    // A set drops duplicates, so comparing its size with the number of files afterwards proves
    // that no two built-ins share a GUID.
    guids.insert(p->GUID);
    if (p->Flag & kFlagSoluble) ++soluble;
  }
  EXPECT_EQ(guids.size(), files.size());
  EXPECT_GE(soluble, 3);

  auto starter = DecodeProfile(StarterMap(), IntegerNumbers::kWhole);
  ASSERT_TRUE(starter);
  // Starting from a copy leaves GUID, the one key not set below, equal to itself, while the other
  // 34 are compared with written-out values.
  Profile want = *starter;
  want.AfterDryingTemp = 50, want.BridgeFanPrc = 100, want.BridgeSpeed = 10, want.ChamberTemp = 30;
  want.DryingTemp = 55, want.DryingTime = 180, want.ExtractMaterialSpeed = 5, want.ExtractMaterialTemp = 80;
  want.ExtruderTemp = 210, want.FanCirculationPrc = 100, want.FanInflowPrc = 100, want.FanModelCoolingPrc = 100;
  want.FanOuterOnly = false, want.FilamentPushOnClearLength = 2, want.FilamentReturnLength = 0.25;
  want.FirstLayerHeightMultiplier = 100, want.FlExtruderTemp = 215, want.FlTableTemp = 50, want.Flag = 1;
  want.FlowMultiplier = 98, want.IdleTemp = 55, want.IdleTime = 900, want.MinLayerTime = 5;
  want.PressureAdvance = 0.07, want.RadiatorMaxTemp = 52, want.RequiredHeaterType = 1, want.RetractionLength = 0.5;
  want.RetractionSpeed = 20, want.TableTemp = 50, want.UnretractionLength = 0.54, want.VendorRfid = "";
  want.ZHopMm = 0.5, want.Version = 3, want.Name = "PLA (DRAVIK)";
  EXPECT_EQ(*starter, want);
}

// Limits are listed as minimum, maximum, shortest length, longest length and whether the key is
// required. The GUID entry has no length, although validation accepts only 32 hex digits, so a
// client cannot rely on these limits alone to check one. An optional boolean yields an entry with
// nothing set.
TEST(MaterialSchema, LimitsComeFromTheSchema) {
  auto limits = Module().profileLimits();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->size(), 35u);
  EXPECT_EQ(limits->at("Name"), (ValidationLimits{std::nullopt, std::nullopt, 1, std::nullopt, true}));
  EXPECT_EQ(limits->at("VendorRfid"), (ValidationLimits{std::nullopt, std::nullopt, std::nullopt, 40, true}));
  EXPECT_EQ(limits->at("RetractionLength"), (ValidationLimits{-0.04, 10.0, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(limits->at("GUID"), (ValidationLimits{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(limits->at("FanOuterOnly"), ValidationLimits{});
  // Limits that do not apply are written as null rather than left out, so a reader of the JSON
  // finds the same five keys in this entry whatever the schema sets.
  EXPECT_EQ(*common::JsonMarshal(Json(limits->at("ZHopMm"))),
            R"({"Minimum":0,"Maximum":5.01,"MinLength":null,"MaxLength":null,"Required":true})");
}

// kLiteral takes an integer field only from a number written as an integer, while kWhole also
// takes 210.0. Neither rounds 210.5, converts the text "210" or cuts down a number that does not
// fit the field, such as 3000000000 or a Flag of 65536.
TEST(MaterialProfile, DecodingIntegerFieldsByTheTextsRule) {
  const Json literal = Json::parse(R"({"extrudertemp": 215, "ExtruderTemp": 220, "Flag": 3, "Unknown": [1]})");
  auto p = DecodeProfile(literal, IntegerNumbers::kLiteral);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ExtruderTemp, 220) << "an exact name wins";
  EXPECT_EQ(p->Flag, 3);
  struct Case {
    const char* text;
    bool literal_ok, whole_ok;
  } cases[] = {
      {R"({"ExtruderTemp": 210})", true, true},
      {R"({"ExtruderTemp": 210.0})", false, true},
      {R"({"ExtruderTemp": 210.5})", false, false},
      {R"({"ExtruderTemp": "210"})", false, false},
      {R"({"ExtruderTemp": 3000000000})", false, false},
      {R"({"Flag": -1})", false, false},
      {R"({"Flag": 65536})", false, false},
      {R"({"FlowMultiplier": 98})", true, true},
      {R"({"Name": 5})", false, false},
      {R"({"FanOuterOnly": "yes"})", false, false},
      {R"({"ExtruderTemp": null})", true, true},
  };
  // The two rules differ in one row, 210.0. Fields that hold fractions accept 98 under both, and a
  // null is accepted under both as well.
  for (const auto& c : cases) {
    const Json j = Json::parse(c.text);
    EXPECT_EQ(static_cast<bool>(DecodeProfile(j, IntegerNumbers::kLiteral)), c.literal_ok) << c.text;
    EXPECT_EQ(static_cast<bool>(DecodeProfile(j, IntegerNumbers::kWhole)), c.whole_ok) << c.text;
  }
  // Written in declared order, integral numbers without a fraction.
  const std::string text = *common::JsonMarshal(Json(*p));
  // Keys missing from the literal were decoded as zero, false or empty text and are still written.
  // Checking the start and the end of the text therefore pins the declared order at both ends.
  EXPECT_EQ(text.rfind(R"({"Version":0,"Name":"","GUID":"","ExtruderTemp":220,)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("FlowMultiplier":0,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"BridgeSpeed":0,"BridgeFanPrc":0})")) << text;
}

// The two helpers differ in what they accept: generating needs room for at least 16 bytes, while
// formatting wants exactly 16, so a buffer of 17 is refused only by the second.
TEST(MaterialProfile, GuidsAreSixteenRandomBytesInLowerCaseHex) {
  std::uint8_t small[15];
  EXPECT_EQ(generateGuid(small).error().Message(), "guid slice must be at least 16 bytes long, got 15");
  std::uint8_t bytes[17] = {};
  EXPECT_EQ(getGuidStr(bytes).error().Message(), "guid must be exactly 16 bytes long, got 17");
  // The byte 0x01 has to come out as "01". Without the leading zero the text would be shorter than
  // 32 digits and would no longer pass the schema.
  const std::uint8_t fixed[16] = {0xAB, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(*getGuidStr(fixed), "ab0100000000000000000000000000ff");
  const std::string a = *generateGuidString(), b = *generateGuidString();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Ties the generator to the schema: a change to the text form of a GUID that validation does not
  // accept fails here.
  Json map = StarterMap();
  map["GUID"] = a;
  EXPECT_TRUE(Module().validateProfile(map));
}

// ---- The module in process, with the file module ------------------------------------------

class MaterialModule : public ::testing::Test {
 protected:
  // The cache belongs to the process and outlives module_. Without this a later test could read a
  // tool profile left by an earlier one, and the test that expects no assigned profile would
  // depend on the order of the run.
  void TearDown() override { cacher::MaterialCache().Clear(); }

  // Port 0 lets the system choose a free port, which is then read back from the module. Start-up
  // work can go on after MaterialProfiles::Start returns, so this polls every 5 ms for up to 60
  // seconds; without the wait, tests would look at folders and links that are still being written.
  void Start(unsigned printer_type = 14, std::span<const BuiltInFile> builtins = BuiltInProfileFiles()) {
    module_ = std::make_unique<MaterialProfiles>(builtins);
    module_->Start(0, world_.Env(printer_type));
    ASSERT_GT(module_->Port(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!module_->StartupDone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(module_->StartupDone());
  }
  // Reads the port from the running module on each call, so Start() has to come first, and calls
  // made after a restart reach the new instance.
  std::pair<int, std::string> Call(const std::string& method, const std::string& route, const Json& body = nullptr,
                                   const std::string& token = "") {
    return ProfileTestWorld::Call(module_->Port(), method, route, body, token);
  }
  // These helpers only join paths. A name may contain a subfolder, as in "old/PETG", and an empty
  // name gives the folder itself.
  std::string User(const std::string& name) const { return world_.Root() + "/persistent/materials/" + name; }
  std::string BuiltIn(const std::string& name) const { return world_.Root() + "/readonly/materials/" + name; }
  std::string Temp(const std::string& name) const {
    return world_.Root() + "/persistent/temp_material_profiles/" + name;
  }

  // Members are destroyed in reverse order, so the module goes before the world whose folders and
  // environment it uses. Keep world_ declared first.
  ProfileTestWorld world_;
  std::unique_ptr<MaterialProfiles> module_;
};

TEST_F(MaterialModule, StartUpWritesTheBuiltInsMigratesUserProfilesAndAssignsTheStarter) {
  // Left from an earlier run: a stray and an edited built-in, a user profile from before
  // bridge values, one that no longer validates, and tools linked to it and to nothing.
  ProfileTestWorld::Write(BuiltIn("stray"), "{}");
  ProfileTestWorld::Write(BuiltIn("PLA (DRAVIK)"), "{\"edited\": true}");
  // Needs both repairs at once: the speed is missing and the fan is zero, with a cooling fan of 30
  // to copy from. The subfolder shows that the migration also reaches nested profiles.
  Json old = StarterMap();
  old.erase("BridgeSpeed");
  old["BridgeFanPrc"] = 0;
  old["FanModelCoolingPrc"] = 30;
  ProfileTestWorld::Write(User("old/PETG"), old.dump());
  // Dumped with an indent of two, which is not how the module writes. If start-up rewrote this
  // file even without changing a value, the byte comparison below would notice.
  Json bad = StarterMap();
  bad["GUID"] = "nope";
  const std::string bad_text = bad.dump(2);
  ProfileTestWorld::Write(User("Broken"), bad_text);
  fs::create_directories(Temp(""));
  // Gives tool 0 a profile that exists but does not validate, and tool 1 a link to a file that is
  // not there. Both must end up on the starter.
  fs::create_symlink(User("Broken"), Temp("tool0-profile-link"));
  fs::create_symlink(User("gone"), Temp("tool1-profile-link"));

  // Has to exist before Start(), because the messages checked below are logged during start-up.
  modframe::testing::LogCapture log;
  Start();
  const auto tools = world_.Env().Printer.GetAllTools().size();
  ASSERT_GE(tools, 2u);

  std::set<std::string> written;
  // The count of 22 with no stray shows that the folder is brought back to exactly the built-in
  // set, not merely added to.
  for (const auto& e : fs::directory_iterator(BuiltIn(""))) written.insert(e.path().filename());
  EXPECT_EQ(written.size(), 22u);
  EXPECT_FALSE(written.contains("stray"));
  for (const BuiltInFile& f : BuiltInProfileFiles()) {
    // Built-ins are stored on disk without the ".json" that their names carry in the set.
    const std::string name(f.name.substr(0, f.name.size() - std::string_view(".json").size()));
    EXPECT_EQ(ProfileTestWorld::Read(BuiltIn(name)), f.content) << name;
  }

  // The two 30s have different sources: the speed is the migration's default, the fan is copied
  // from FanModelCoolingPrc.
  Json migrated = old;
  migrated["BridgeSpeed"] = 30;
  migrated["BridgeFanPrc"] = 30;
  migrated["Flag"] = 0;  // a copy of the starter, stored as the user's
  EXPECT_EQ(ProfileTestWorld::Read(User("old/PETG")), *profile_files::MarshalSorted(migrated, "    "));
  EXPECT_EQ(ProfileTestWorld::Read(User("Broken")), bad_text) << "an invalid profile stays as it was";
  EXPECT_TRUE(log.Has("[Materials] Не удалось обновить профиль \"" + User("Broken") + "\": validation failed:\n- GUID: "))
      << log.Text();

  // Goes over every tool, so those that had no link before are covered as well as the two with
  // unusable ones. Link and cache are checked separately, because the local client reads the cache
  // without a request.
  for (std::size_t n = 0; n < tools; ++n) {
    const std::string link = Temp("tool" + std::to_string(n) + "-profile-link");
    EXPECT_EQ(fs::read_symlink(link), BuiltIn("PLA (DRAVIK)")) << n;
    auto cached = LocalMaterialProfilesApiClient().GetToolProfile(static_cast<std::uint8_t>(n));
    ASSERT_TRUE(cached) << n;
    EXPECT_EQ((*cached)->Name, "PLA (DRAVIK)");
  }
  EXPECT_EQ(Call("GET", "/"), std::pair(200, std::string(R"({"status":1,"message":"material-profiles"})")));
}

// The first entry parses but lacks required keys, and the second is not JSON at all. Each is
// logged and skipped, and start-up still completes.
TEST_F(MaterialModule, BuiltInsThatFailAreSkippedAndWithoutTheStarterNothingIsAssigned) {
  // Static because the span handed to the module does not own the array, and module_ lives on in
  // the fixture after the test body has ended.
  static const BuiltInFile kSet[] = {
      {"Good (Maker).json", R"({"Version": 3})"},
      {"Not json.json", "{"},
  };
  modframe::testing::LogCapture log;
  Start(14, kSet);
  EXPECT_FALSE(fs::exists(BuiltIn("Good (Maker)")));
  EXPECT_TRUE(log.Has("[Materials] Встроенный профиль \"" + BuiltIn("Good (Maker)") +
                      "\" не прошёл миграцию или валидацию: validation failed:"))
      << log.Text();
  EXPECT_TRUE(log.Has("[Materials] Не удалось распарсить встроенный профиль \"Not json.json\": invalid JSON:"));
  EXPECT_TRUE(log.HasLine("no built-in materials found"));
  EXPECT_TRUE(log.HasLine("unable to find preferred starter"));
  EXPECT_FALSE(fs::exists(Temp("tool0-profile-link")));
  EXPECT_FALSE(LocalMaterialProfilesApiClient().GetToolProfile(0));
}

// Valid ids run from 0 to the number of tools minus one. With no tools even 0 is refused; with
// tools, the count itself is refused and the count minus one is accepted.
TEST_F(MaterialModule, AToolIdIsValidOnlyBelowTheNumberOfTools) {
  Start(0);  // a printer without tools
  for (const char* route : {"/get_tool_profile", "/create_temp_tool_profile", "/commit_temp_tool_profile"}) {
    EXPECT_EQ(Call("PUT", route, {{"tool_id", 0}}), std::pair(400, Envelope(400, "Invalid tool id: 0"))) << route;
  }
  EXPECT_EQ(Call("PUT", "/set_tool_profile", {{"tool_id", 0}, {"path", BuiltIn("PLA (DRAVIK)")}}),
            std::pair(400, Envelope(400, "Invalid tool id: 0")));
  // Ends the first module before another starts in the same folders. Assigning a new one in
  // Start() would build it while the old one was still alive.
  module_.reset();
  Start(14);
  const int tools = static_cast<int>(world_.Env().Printer.GetAllTools().size());
  EXPECT_EQ(Call("PUT", "/get_tool_profile", {{"tool_id", tools}}),
            std::pair(400, Envelope(400, "Invalid tool id: " + std::to_string(tools))));
  EXPECT_EQ(Call("PUT", "/get_tool_profile", {{"tool_id", tools - 1}}).first, 200);
}

// Covers the order of the checks and what a reset leaves behind. With no print running, a missing
// token and a wrong one get the same 403.
TEST_F(MaterialModule, ResetNeedsThePrivateTokenAndNoPrint) {
  Start();
  MaterialProfilesApiClient client{module_->Port()};
  ASSERT_TRUE(client.CreateProfileByName("Mine", *DecodeProfile(StarterMap(), IntegerNumbers::kWhole)));
  ASSERT_TRUE(fs::exists(User("Mine")));

  EXPECT_EQ(Call("POST", "/reset"), std::pair(403, Envelope(403, "Reset forbidden: the private token is required")));
  EXPECT_EQ(Call("POST", "/reset", nullptr, "a-guess"),
            std::pair(403, Envelope(403, "Reset forbidden: the private token is required")));
  world_.SetPrinting("job-7");
  // While printing, the right token and no token both give 409, so the print check comes before
  // the token check.
  for (const std::string& token : {world_.Token(), std::string()}) {
    EXPECT_EQ(Call("POST", "/reset", nullptr, token),
              std::pair(409, Envelope(409, "This operation is unavailable while printing.")));
  }
  // When playback cannot be asked, it is unknown whether a print runs. The reset is then refused
  // with 503 instead of assuming that the printer is idle, and the files and links stay.
  world_.SetPlaybackDown(true);
  auto unknown = client.ResetAll(world_.Token());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(requests::CastToRequestError(unknown.error()).InitialCode, 503);
  EXPECT_TRUE(fs::exists(User("Mine")));
  EXPECT_TRUE(fs::exists(Temp("tool0-profile-link")));

  world_.SetPlaybackDown(false);
  world_.SetPrinting("");
  // Sets up the two assignments a reset has to undo: tool 0 on a user profile about to be deleted,
  // tool 1 on a temporary copy.
  ASSERT_TRUE(client.SetToolProfile(User("Mine"), 0));
  ASSERT_TRUE(client.CreateTempToolProfile(1));
  ASSERT_TRUE(client.ResetAll(world_.Token()));
  EXPECT_TRUE(fs::is_empty(User("")));
  EXPECT_FALSE(fs::exists(Temp("tool1-profile-temp.json")));
  EXPECT_FALSE(fs::is_empty(BuiltIn(""))) << "the built-ins stay";
  // Every nozzle, the one that used the deleted profile and the temporary one too, has
  // the starter profile at once, in the cache as well: loading a material goes on.
  const auto tools = world_.Env().Printer.GetAllTools().size();
  for (std::size_t n = 0; n < tools; ++n) {
    const auto tool = static_cast<std::uint8_t>(n);
    EXPECT_EQ(fs::read_symlink(Temp("tool" + std::to_string(n) + "-profile-link")), BuiltIn("PLA (DRAVIK)")) << n;
    auto assigned = client.GetToolProfile(tool);
    ASSERT_TRUE(assigned) << n;
    EXPECT_EQ(assigned->profile.Name, "PLA (DRAVIK)");
    auto cached = LocalMaterialProfilesApiClient().GetToolProfile(tool);
    ASSERT_TRUE(cached) << n;
    EXPECT_EQ((*cached)->ExtruderTemp, 210);
  }
}

// Whether a delete is refused depends on use: during the same print, the profile on tool 1 gives
// 409 and the one no tool uses is deleted.
TEST_F(MaterialModule, AProfileAToolUsesStaysWhileAPrintRuns) {
  Start();
  MaterialProfilesApiClient client{module_->Port()};
  const Profile starter = *DecodeProfile(StarterMap(), IntegerNumbers::kWhole);
  for (const char* name : {"Used", "Free"}) ASSERT_TRUE(client.CreateProfileByName(name, starter));
  ASSERT_TRUE(client.SetToolProfile(User("Used"), 1));

  world_.SetPrinting("job-3");
  EXPECT_EQ(Call("PUT", "/delete", {{"path", User("Used")}}),
            std::pair(409, Envelope(409, "This operation is unavailable while printing.")));
  EXPECT_EQ(Call("PUT", "/delete", {{"path", User("Free")}}).first, 200) << "no tool uses it";
  world_.SetPlaybackDown(true);
  EXPECT_EQ(Call("PUT", "/delete", {{"path", User("Used")}}).first, 503);
  EXPECT_TRUE(fs::exists(User("Used")));
  // After both refusals, the assigned path and the cached profile must be as they were; a refusal
  // that had already moved the tool would show here.
  EXPECT_EQ(client.GetToolProfile(1)->path, User("Used"));
  EXPECT_EQ((*LocalMaterialProfilesApiClient().GetToolProfile(1))->Name, "Used");

  world_.SetPlaybackDown(false);
  world_.SetPrinting("");
  // With no print running, a profile in use can be deleted, and its tool falls back to the starter
  // instead of keeping a link to a missing file.
  EXPECT_EQ(Call("PUT", "/delete", {{"path", User("Used")}}).first, 200);
  EXPECT_EQ(client.GetToolProfile(1)->profile.Name, "PLA (DRAVIK)");
}

// The rename both faces share (the touchscreen and the slicer link): whichever step
// fails, no profile is lost and every tool keeps a profile that is there.
TEST_F(MaterialModule, ARenameLosesNothingAtAnyStep) {
  Start();
  MaterialProfilesApiClient client{module_->Port()};
  const Profile starter = *DecodeProfile(StarterMap(), IntegerNumbers::kWhole);
  // 245 differs from the starter's 210, so reading 245 under a new name proves that this profile's
  // values were carried over.
  Profile abs = starter;
  abs.ExtruderTemp = 245;
  ASSERT_TRUE(client.CreateProfileByName("ABS", abs));
  for (std::uint8_t tool : {0, 1}) ASSERT_TRUE(client.SetToolProfile(User("ABS"), tool));
  const std::vector<std::uint8_t> both{0, 1};
  // Asks the module anew each time, so the checks see where a tool ended up after a rollback, not
  // what the rename reported.
  const auto toolPath = [&](std::uint8_t tool) { return client.GetToolProfile(tool)->path; };

  // A name the module refuses: nothing is stored or moved.
  RenameOutcome out = RenameProfile(client, User("ABS"), abs, ".hidden", both);
  EXPECT_EQ(out.step, RenameStep::kCreate);
  EXPECT_EQ(toolPath(0), User("ABS"));

  // A tool that cannot take the new file (it runs on a temporary copy): the tool moved
  // before it goes back, and both files stay.
  ASSERT_TRUE(client.CreateTempToolProfile(1));
  out = RenameProfile(client, User("ABS"), abs, "ABS 2", both);
  EXPECT_EQ(out.step, RenameStep::kMoveTools);
  EXPECT_EQ(toolPath(0), User("ABS"));
  EXPECT_TRUE(fs::exists(User("ABS")));
  EXPECT_TRUE(fs::exists(User("ABS 2")));
  // Puts tool 1 back on "ABS", its profile before the temporary copy. The last two renames count
  // on it being there.
  ASSERT_TRUE(client.DeleteTempToolProfile(1));

  // An old file that cannot be deleted (a built-in): its tool goes back to it.
  ASSERT_TRUE(client.SetToolProfile(BuiltIn(kStarterProfileName), 0));
  out = RenameProfile(client, BuiltIn(kStarterProfileName), starter, "My PLA", {0});
  EXPECT_EQ(out.step, RenameStep::kDelete);
  EXPECT_EQ(toolPath(0), BuiltIn(kStarterProfileName));
  EXPECT_TRUE(fs::exists(User("My PLA")));

  // The same name: the file written is the profile and stays.
  out = RenameProfile(client, User("ABS"), abs, "ABS", ToolsUsing(client, User("ABS"), both));
  EXPECT_EQ(out.step, RenameStep::kDone);
  // Old and new path are one file here, so a delete of the old path would remove the profile just
  // written. The read that follows shows it is still there.
  EXPECT_TRUE(out.sameFile);
  EXPECT_EQ(client.GetProfile(User("ABS"))->profile.ExtruderTemp, 245);
  EXPECT_EQ(toolPath(1), User("ABS"));

  // And a rename that goes through: the tool that used it uses it under its new name.
  EXPECT_EQ(ToolsUsing(client, User("ABS"), both), std::vector<std::uint8_t>{1});
  out = RenameProfile(client, User("ABS"), abs, "ABS CF", ToolsUsing(client, User("ABS"), both));
  EXPECT_EQ(out.step, RenameStep::kDone);
  EXPECT_FALSE(out.sameFile);
  EXPECT_FALSE(fs::exists(User("ABS")));
  EXPECT_EQ(toolPath(1), User("ABS CF"));
  EXPECT_EQ(client.GetProfile(User("ABS CF"))->profile.ExtruderTemp, 245);
  // ToolsUsing returned only tool 1, so tool 0 must not be moved by this rename.
  EXPECT_EQ(toolPath(0), BuiltIn(kStarterProfileName));
}

TEST_F(MaterialModule, AProfileStoredAsTheUsersIsNotMarkedBuiltIn) {
  // A copy of a built-in from before, left in the user's folder.
  Json old = StarterMap();
  // 3 is the built-in bit, 1, together with the soluble bit, 2. Only the first is cleared for a
  // user's file, which leaves 2.
  old["Flag"] = 3;
  ProfileTestWorld::Write(User("Old copy"), old.dump());
  Start();
  EXPECT_EQ(Json::parse(ProfileTestWorld::Read(User("Old copy")))["Flag"], 2) << "the soluble bit stays";

  MaterialProfilesApiClient client{module_->Port()};
  auto copy = client.CreateProfileByName("PLA (USER)", *DecodeProfile(StarterMap(), IntegerNumbers::kWhole));
  ASSERT_TRUE(copy);
  // The starter's Flag is 1, so clearing the built-in bit leaves 0, both in the reply and in the
  // stored file.
  EXPECT_EQ(copy->profile.Flag, 0);
  EXPECT_EQ(Json::parse(ProfileTestWorld::Read(User("PLA (USER)")))["Flag"], 0);
  EXPECT_EQ(client.GetProfile(BuiltIn("PLA (DRAVIK)"))->profile.Flag, kFlagBuiltIn) << "the built-in keeps it";
}

TEST_F(MaterialModule, ANewProfilesNameMustBeAPlainFileName) {
  Start();
  const std::string data = fs_rw::EncodeBase64(StarterText());
  const auto create = [&](const std::string& name) {
    return Call("PUT", "/create_profile", {{"name", name}, {"data", data}});
  };
  // Blank names, a leading dot, a slash and control characters are refused. A dot inside the name
  // is fine, as "a.b" shows below.
  for (const std::string& bad : {std::string("   "), std::string(".hidden"), std::string("a\nb"), std::string("a/b"),
                                 std::string(".."), std::string("tab\there")}) {
    EXPECT_EQ(create(bad).first, 400) << bad;
  }
  EXPECT_EQ(create(std::string(300, 'x')),
            std::pair(400, Envelope(400, "Invalid profile name: longer than 255 bytes")));
  // Counts the entries of the user folder: a refused name must not leave even a partly written
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(User("")), fs::directory_iterator()), 0) << "nothing written";
  // 255 is the longest name accepted, so this and the 300 above check both sides of the length
  // rule.
  for (const std::string& good : {std::string(255, 'x'), std::string("PLA (1)"), std::string("a.b")}) {
    EXPECT_EQ(create(good).first, 200) << good;
  }
}

// The printer's zone is set while the module runs: a temporary profile made afterwards
// is dated in the new zone's local time, with its offset.
TEST_F(MaterialModule, ATemporaryProfileIsDatedInTheZoneSetLast) {
  const common::testing::SystemZoneLink zone("Asia/Tokyo");
  Start();
  ASSERT_GE(world_.Env().Printer.GetAllTools().size(), 2u);
  struct Case {
    const char* zone;
    const char* suffix;
    std::chrono::minutes offset;
  };
  const Case cases[] = {{"Asia/Tokyo", "+09:00", std::chrono::minutes(9 * 60)},
                        {"Asia/Kolkata", "+05:30", std::chrono::minutes(5 * 60 + 30)}};
  int tool = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // Changes the zone under a running module, so an offset remembered from start-up would fail
    // the second case.
    zone.PointAt(c.zone);
    // Cut to whole seconds because the timestamp carries no fraction. A profile made at 12:00:00.9
    // is dated 12:00:00, which would otherwise seem earlier than the moment before the request.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_EQ(Call("PUT", "/create_temp_tool_profile", {{"tool_id", tool}}).first, 200);
    const auto after = std::chrono::system_clock::now();
    const std::string created =
        Json::parse(ProfileTestWorld::Read(Temp("tool" + std::to_string(tool) + "-profile-temp.meta.json")))["created_at"];
    // Each case uses a tool of its own, hence the need for at least two, so the second does not
    // meet the temporary profile of the first.
    ++tool;
    ASSERT_TRUE(created.ends_with(c.suffix)) << created;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    ASSERT_EQ(std::sscanf(created.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second), 6)
        << created;
    // Turns the local time back into UTC by taking off the zone's offset: 03:00 at +09:00 is 18:00
    // on the day before. Working on time points carries the date over.
    const auto utc = std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + std::chrono::seconds(second) - c.offset;
    EXPECT_GE(utc, before) << created;
    EXPECT_LE(utc, after) << created;
  }
  module_.reset();  // before the zone's link goes
}

// The metadata file names the profile that a temporary copy came from, and commit and delete both
// read it from disk. The path in it is therefore checked again on each call, not only when the
// file is made.
TEST_F(MaterialModule, ATemporaryProfilesMetadataCannotSendTheCopyOutOfTheProfileFolders) {
  Start();
  const std::string outside = world_.Root() + "/persistent/storage.json";
  ProfileTestWorld::Write(outside, "precious");
  ASSERT_EQ(Call("PUT", "/create_temp_tool_profile", {{"tool_id", 0}}).first, 200);
  const std::string meta = Temp("tool0-profile-temp.meta.json");
  const Json was = Json::parse(ProfileTestWorld::Read(meta));
  EXPECT_EQ(was["original"], BuiltIn("PLA (DRAVIK)"));
  EXPECT_EQ(was["tool_id"], 0);

  // The second path starts inside the user folder and leaves it through "..", so comparing the
  // start of the text would not be enough. The third lies in the temporary folder, which does not
  // count as a profile folder either.
  for (const std::string& forged : {outside, User("../storage.json"), Temp("tool1-profile-temp.json")}) {
    ProfileTestWorld::Write(meta, Json{{"original", forged}, {"tool_id", 0}, {"created_at", "x"}}.dump());
    for (const char* route : {"/commit_temp_tool_profile", "/delete_temp_tool_profile"}) {
      EXPECT_EQ(Call("PUT", route, {{"tool_id", 0}}),
                std::pair(403, Envelope(403, "Path is outside the profile folders: " + forged)))
          << route << " " << forged;
    }
  }
  EXPECT_EQ(ProfileTestWorld::Read(outside), "precious");
  EXPECT_EQ(fs::read_symlink(Temp("tool0-profile-link")), Temp("tool0-profile-temp.json")) << "still temporary";

  // Metadata that lacks the original path and metadata that is gone both give 500, but with
  // different messages, so the two causes can be told apart.
  ProfileTestWorld::Write(meta, R"({"tool_id": 0})");
  EXPECT_EQ(Call("PUT", "/commit_temp_tool_profile", {{"tool_id", 0}}),
            std::pair(500, Envelope(500, "Failed to parse .meta for tool 0")));
  fs::remove(meta);
  EXPECT_EQ(Call("PUT", "/commit_temp_tool_profile", {{"tool_id", 0}}),
            std::pair(500, Envelope(500, "Failed to read .meta file for tool 0")));
}

}  // namespace
}  // namespace varnod::modules::material_profiles
