/*
 * Checks the speed profile rules first on an instance that is never started, then on a running
 * module driven over HTTP. The fixture gives each test its own folder tree and starts the module
 * in it, and the tests compare three views of the same speeds: the files on disk, the module's
 * replies and the cached line speeds. The speed mode lives in the shared store, outside the
 * fixture's folders, so tests that change it put it back to 1. Calling Start a second time within
 * a test acts as a restart, since the files stay as they were.
 */
#include "server/modules/speed_profiles/module/speed_profiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "common/format.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/core/requests/request_error.h"
#include "server/core/storage/storage.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/profile_files/profile_schema.h"
#include "server/modules/material_profiles/profile_files/testing/profile_test_world.h"
#include "server/modules/speed_profiles/api_client/api_client.h"

namespace varnod::modules::speed_profiles {
namespace {

namespace fs = std::filesystem;
using common::Json;
using profile_files::testing::ProfileTestWorld;

// Built through RequestError itself, so the tests can compare a whole reply body, code and text
// together, rather than pick out one field.
std::string Envelope(int code, const std::string& message) {
  return requests::RequestError{code, message, {}, nullptr}.JsonText();
}

// The assertion ends only this helper when it fails; the calling test is marked failed but runs
// on.
void SetMode(std::uint8_t mode) { ASSERT_TRUE(storage::SharedStorage().SetSpeedModeState({mode})); }

// Travel is the fourth number and infill the fifth: ShortJson(25, 60, 60, 150, 60) means travel at
// 150. Expand is given its numbers in the same order.
Json ShortJson(int perimeter, int loop, int support, int travel, int infill) {
  return Json(SpeedProfileShort{perimeter, loop, support, travel, infill});
}

// A string is encoded as it stands and other JSON is dumped first, so a test can send text with
// its own spacing and check that these exact bytes are stored.
Json Create(const std::string& path, const Json& data) {
  return {{"path", path}, {"data", fs_rw::EncodeBase64(data.is_string() ? data.get<std::string>() : data.dump())}};
}

// One instance shared by the tests of the plain rules; it is never started, so no port or folder
// is involved.
const SpeedProfiles& Module() {
  static const SpeedProfiles m;
  return m;
}

// A whole number written as 25.0 passes as an integer while 25.5 and "60" fail. The form's own
// range runs from 0 to 500, so 501 is refused, and unknown keys are let through but a missing one
// is not. The last case shows that five short fields do not pass as a full profile.
TEST(SpeedSchemas, BothFormsAndTheModesLimit) {
  struct Case {
    Json doc;
    bool short_form;
    bool valid;
  } cases[] = {
      {ShortJson(25, 60, 60, 150, 60), true, true},
      {Json::parse(R"({"perimeter": 25.0, "loop": 0, "support": 500, "travel": 1, "infill": 2, "x": "y"})"), true, true},
      {Json::parse(R"({"perimeter": 25.5, "loop": 0, "support": 5, "travel": 1, "infill": 2})"), true, false},
      {Json::parse(R"({"perimeter": 25, "loop": "60", "support": 5, "travel": 1, "infill": 2})"), true, false},
      {Json::parse(R"({"perimeter": 25, "loop": 60, "support": 5, "travel": 501, "infill": 2})"), true, false},
      {Json::parse(R"({"perimeter": 25, "loop": 60, "support": 5, "travel": 1})"), true, false},
      {Json(Expand({25, 60, 60, 150, 60})), false, true},
      {ShortJson(25, 60, 60, 150, 60), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(Module().validateProfile(c.doc, c.short_form)), c.valid) << c.doc.dump();
  }
  // The float 12.0 has to survive both steps: validation accepts it and the mapping turns it into
  // the integer 12. The extra key is ignored by both.
  Json full = Expand({25, 60, 60, 150, 60});
  full["skin"] = 12.0;
  full["a_35th_key"] = true;
  ASSERT_TRUE(Module().validateProfile(full, false));
  EXPECT_EQ(SpeedProfiles::mapToProfile(full).Skin, 12);

  // Mode 0 allows exactly 100 and refuses 101, while modes 1 and 2 accept 500. Travel is set to 50
  // here because the usual 150 would itself break the limit of mode 0 and hide what inset0 does.
  for (const auto& [mode, inset0, ok] : {std::tuple{0, 100, true}, {0, 101, false}, {1, 500, true}, {2, 500, true}}) {
    SetMode(static_cast<std::uint8_t>(mode));
    Json m = Expand({25, 60, 60, 50, 60});
    m["inset0"] = inset0;
    auto st = Module().validateSpeedLimit(m, false);
    EXPECT_EQ(static_cast<bool>(st), ok) << mode << " " << inset0;
    if (!ok) {
      EXPECT_EQ(st.error().Message(), "field \"inset0\" must not exceed 100 mm/s in the current speed mode");
    }
  }
  // The loop leaves mode 2 behind in the shared store, which later tests would otherwise see.
  SetMode(1);
}

// A value of the wrong type counts as missing: loop is present as "2" yet is listed beside the
// absent travel and infill. An absent map has a message of its own.
TEST(SpeedSchemas, ShortMapsExpandOnlyWithAllFiveNumbers) {
  auto full = SpeedProfiles::convertShortMapToFullProfile(ShortJson(25, 60, 60, 150, 60));
  ASSERT_TRUE(full);
  EXPECT_EQ(SpeedProfiles::mapToProfile(*full), Expand({25, 60, 60, 150, 60}));
  auto missing = SpeedProfiles::convertShortMapToFullProfile(Json::parse(R"({"perimeter": 1, "loop": "2", "support": 3})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing required fields in short profile map: [loop travel infill]");
  EXPECT_EQ(SpeedProfiles::convertShortMapToFullProfile(std::nullopt).error().Message(), "input map is nil");
}

// ---- The module in process, with the file module ------------------------------------------

class SpeedModule : public ::testing::Test {
 protected:
  void SetUp() override { SetMode(1); }
  // The module goes first, so no running instance is left when the mode changes back under it.
  void TearDown() override {
    module_.reset();
    SetMode(1);
  }

  // Dropping the old instance before making the next one lets a test call this again as a restart
  // on the same files. Port 0 leaves the choice of port to the system, so calls must ask Port()
  // for the real one.
  void Start() {
    module_.reset();
    module_ = std::make_unique<SpeedProfiles>();
    module_->Start(0, world_.Env());
    ASSERT_GT(module_->Port(), 0);
    // Readiness comes some time after Start returns, so it is polled every 5 ms for up to 60
    // seconds. The check after the loop tells a ready module from an expired wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!module_->Ready() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(module_->Ready());
  }
  std::pair<int, std::string> Call(const std::string& method, const std::string& route, const Json& body = nullptr) {
    return ProfileTestWorld::Call(module_->Port(), method, route, body);
  }
  std::string BuiltIn(const std::string& name) const { return world_.Root() + "/readonly/speeds/" + name; }
  std::string User(const std::string& name) const { return world_.Root() + "/persistent/speeds/" + name; }
  std::string Link(int tool) const {
    return world_.Root() + "/persistent/speeds_links/tool" + std::to_string(tool) + "-profile-link";
  }
  std::string TravelFile() const { return world_.Root() + "/persistent/speed_travel.json"; }
  // Reads the file itself, not the module's answer, so a check on it proves what was written to
  // disk.
  SpeedProfile Stored(const std::string& path) const {
    return Json::parse(ProfileTestWorld::Read(path)).get<SpeedProfile>();
  }

  // Members are destroyed in reverse order, so the module is gone before the folders it works in.
  ProfileTestWorld world_;
  std::unique_ptr<SpeedProfiles> module_;
};

// The folders are seeded with a stray built-in and a broken manual profile before the start. The
// start must remove the first, replace the second and create whatever is absent.
TEST_F(SpeedModule, FirstStartBuildsTheBuiltInsManualProfilesLinksAndCache) {
  ProfileTestWorld::Write(BuiltIn("stray"), "{}");
  ProfileTestWorld::Write(User("Ручной 2"), R"({"inset0": "fast"})");
  Start();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(BuiltIn(""))) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"Медленно", "Стандарт", "Черновик"}));
  EXPECT_EQ(Stored(BuiltIn("Стандарт")), Expand({25, 60, 60, 150, 60}));
  EXPECT_EQ(Stored(BuiltIn("Медленно")), Expand({20, 20, 20, 150, 20}));
  EXPECT_EQ(Stored(BuiltIn("Черновик")), Expand({80, 80, 80, 150, 80}));
  EXPECT_EQ(Stored(User("Ручной 1")), Expand({100, 100, 100, 100, 100}));
  EXPECT_EQ(Stored(User("Ручной 2")), Expand({100, 100, 100, 100, 100})) << "an invalid manual profile is replaced";
  // Comparing the whole text fixes the indent and key order as well as the values: in mode 1 each
  // built-in begins with a travel speed of 150.
  EXPECT_EQ(ProfileTestWorld::Read(TravelFile()),
            "{\n  \"mode\": 1,\n  \"profiles\": {\n    \"Медленно\": 150,\n    \"Стандарт\": 150,\n    \"Черновик\": 150\n  }\n}");
  const int tools = static_cast<int>(world_.Env().Printer.GetAllTools().size());
  // Tools are numbered from 0, and each one starts out linked to the same built-in.
  for (int t = 0; t < tools; ++t) EXPECT_EQ(fs::read_symlink(Link(t)), BuiltIn("Стандарт"));
  // The cache holds speeds by line type number. From the short values 25, 60, 60, 150, 60, types 1
  // and 4 get the perimeter speed 25 and type 6 gets the travel speed 150.
  EXPECT_EQ(**LocalSpeedProfilesApiClient().GetToolProfile(0),
            (cacher::LineSpeedMap{{1, 25}, {2, 60}, {3, 60}, {4, 25}, {5, 60}, {6, 150}}));
  EXPECT_EQ(Call("GET", "/"), std::pair(200, std::string(R"({"status":1,"message":"speed-profiles"})")));

  SpeedProfilesApiClient client{module_->Port()};
  auto read = client.GetToolProfileShort(0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->path, BuiltIn("Стандарт"));
  EXPECT_EQ(read->speed_profile_any, (SpeedProfileShort{25, 60, 60, 150, 60}));
  // The number of tools is itself the first invalid id, one past the last.
  EXPECT_EQ(Call("POST", "/get_tool_profile", {{"tool_id", tools}}),
            std::pair(400, Envelope(400, "Invalid tool id: " + std::to_string(tools))));
}

// Follows one built-in through the modes. The mode is set before the start because the travel
// speed given to the built-ins at startup depends on it: 100 in mode 0 against 150 in mode 1.
TEST_F(SpeedModule, TheSpeedModeSetsTheLimitsAndTheBuiltInsTravel) {
  SetMode(0);
  Start();
  // Travel fills two fields of the full profile, so both must follow the mode.
  EXPECT_EQ(Stored(BuiltIn("Черновик")).ExtruderTravel, 100);
  EXPECT_EQ(Stored(BuiltIn("Черновик")).MoveRetraction, 100);
  auto limits = SpeedProfilesApiClient{module_->Port()}.GetProfileLimits();
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->size(), 34u);
  EXPECT_EQ(limits->at("skin"), (ValidationLimits{1.0, 100.0, true}));
  EXPECT_EQ(Call("POST", "/get_profile_limits_short"),
            std::pair(200, std::string(R"({"infill":{"Minimum":1,"Maximum":100,"Required":true},)"
                                       R"("loop":{"Minimum":1,"Maximum":100,"Required":true},)"
                                       R"("perimeter":{"Minimum":1,"Maximum":100,"Required":true},)"
                                       R"("support":{"Minimum":1,"Maximum":100,"Required":true},)"
                                       R"("travel":{"Minimum":1,"Maximum":100,"Required":true}})")));
  // Only travel, at 120, is above the mode's 100; the other speeds are within it, so the message
  // must name that field.
  EXPECT_EQ(Call("POST", "/create_profile_from_short", Create(User("mine"), ShortJson(50, 50, 50, 120, 50))),
            std::pair(422, Envelope(422, "Profile validation failed: field \"travel\" must not exceed 100 mm/s in the "
                                         "current speed mode")));
  // A speed of 0 would run its lines at the interpreter's floor, 0.1 mm/min: refused in
  // both forms, and nothing is stored.
  EXPECT_EQ(Call("POST", "/create_profile_from_short", Create(User("zeros"), ShortJson(0, 50, 0, 0, 50))).first, 422);
  // Starts from a valid profile and zeroes a single field, so the refusal can come from inset0
  // alone.
  SpeedProfile one_zero = Expand({50, 50, 50, 50, 50});
  one_zero.Inset0 = 0;
  EXPECT_EQ(Call("POST", "/create_profile", Create(User("zeros"), Json(one_zero))),
            std::pair(422, Envelope(422, "Profile validation failed: field \"inset0\" must be at least 1 mm/s")));
  EXPECT_FALSE(std::filesystem::exists(User("zeros")));
  // 1 is the lowest speed accepted, just above the refused 0.
  EXPECT_EQ(Call("POST", "/create_profile_from_short", Create(User("ones"), ShortJson(1, 1, 1, 1, 1))).first, 200);

  // Travel-only changes of a built-in, within the mode's range.
  const std::string draft = BuiltIn("Черновик");
  EXPECT_EQ(Call("POST", "/create_profile_from_short", Create(draft, ShortJson(80, 80, 80, 100, 80))).first, 200);
  // 101 and 0 lie just outside the range from 1 to 100, and a built-in answers with its own
  // message instead of the general validation error.
  for (int travel : {101, 0}) {
    EXPECT_EQ(Call("POST", "/create_profile_from_short", Create(draft, ShortJson(80, 80, 80, travel, 80))),
              std::pair(422, Envelope(422, "travel speed must be from 1 to 100 mm/s in the current speed mode")));
  }
  // Travel 90 is within range here, so the 403 comes from the perimeter, which is 81 where the
  // built-in has 80.
  EXPECT_EQ(Call("POST", "/create_profile_from_short", Create(draft, ShortJson(81, 80, 80, 90, 80))),
            std::pair(403, Envelope(403, "built-in speed profiles only allow travel speed changes")));
  // The full form is refused for a built-in even though these values differ from it in travel
  // alone; such a change has to come in the short form.
  EXPECT_EQ(Call("POST", "/create_profile", Create(draft, Json(Expand({80, 80, 80, 90, 80})))),
            std::pair(403, Envelope(403, "built-in speed profiles only allow travel speed changes")));
  // An accepted travel speed lands in two places, the profile and the travel file; the second is
  // what carries it over a restart.
  ASSERT_EQ(Call("POST", "/create_profile_from_short", Create(draft, ShortJson(80, 80, 80, 70, 80))).first, 200);
  EXPECT_EQ(Stored(draft), Expand({80, 80, 80, 70, 80}));
  EXPECT_EQ(Json::parse(ProfileTestWorld::Read(TravelFile()))["profiles"]["Черновик"], 70);

  // The choice lasts across a restart in the same mode; a mode change resets it.
  Start();
  EXPECT_EQ(Stored(draft).ExtruderTravel, 70);
  // SetMode only writes the store. The running module rewrites its built-ins when ApplySpeedMode
  // is called.
  SetMode(2);
  ASSERT_TRUE(SpeedProfilesApiClient{module_->Port()}.ApplySpeedMode());
  for (const char* name : {"Медленно", "Стандарт", "Черновик"}) {
    EXPECT_EQ(Stored(BuiltIn(name)).ExtruderTravel, 450) << name;
    EXPECT_EQ(Stored(BuiltIn(name)).MoveRetraction, 450) << name;
  }
  EXPECT_EQ(Stored(draft).Inset0, 80) << "the other values stay";
  // Type 6 is travel, so the cached speeds of an assigned built-in are refreshed along with its
  // file.
  EXPECT_EQ((*LocalSpeedProfilesApiClient().GetToolProfile(0))->at(6), 450);
  EXPECT_EQ(Json::parse(ProfileTestWorld::Read(TravelFile()))["mode"], 2);
  SetMode(0);
  ASSERT_TRUE(SpeedProfilesApiClient{module_->Port()}.ApplySpeedMode());
  EXPECT_EQ(Stored(draft).ExtruderTravel, 100) << "going back brings the default, not the earlier choice";
}

// A saved speed is taken one profile at a time: in the first case 300 is kept while 0 falls back
// to the default of 450. In the second, 600 is too fast but 451 is kept, so the default is not the
// upper limit. A file for another mode, without profiles, or not readable as JSON gives the
// default to both.
TEST_F(SpeedModule, TheTravelFileCountsOnlyForItsModeAndForSpeedsTheModeAllows) {
  struct Case {
    std::string file;
    int want_slow, want_standard;
  } cases[] = {
      {R"({"mode": 2, "profiles": {"Медленно": 300, "Стандарт": 0}})", 300, 450},
      {R"({"mode": 2, "profiles": {"Медленно": 600, "Стандарт": 451, "Other": 7}})", 450, 451},
      {R"({"mode": 1, "profiles": {"Медленно": 300}})", 450, 450},
      {R"({"mode": 2})", 450, 450},
      {R"({"mode": 2, "profiles": {"Медленно": 300.5}})", 450, 450},
      {"not json", 450, 450},
  };
  SetMode(2);
  for (const auto& c : cases) {
    // The file is written before the start, which reads it and then replaces it.
    ProfileTestWorld::Write(TravelFile(), c.file);
    Start();
    EXPECT_EQ(Stored(BuiltIn("Медленно")).ExtruderTravel, c.want_slow) << c.file;
    EXPECT_EQ(Stored(BuiltIn("Стандарт")).ExtruderTravel, c.want_standard) << c.file;
    // Even after "not json" the file parses again, holds the current mode, and no longer has the
    // entry "Other".
    const Json saved = Json::parse(ProfileTestWorld::Read(TravelFile()));
    EXPECT_EQ(saved["mode"], 2);
    EXPECT_EQ(saved["profiles"].size(), 3u) << "only the built-ins are written back";
  }
}

// The order of the steps matters: the profile is assigned to tool 1 before the refused deletes,
// and the tool is moved to another profile before the final ones.
TEST_F(SpeedModule, WritesAndDeletesStayInTheUserFolderAndSpareAssignedProfiles) {
  Start();
  const std::string mine = User("mine");
  // Cutting the first character off the dump removes its opening brace, so the extra key and its
  // uneven spacing can be put in front. Text that had been parsed and written out again would not
  // match.
  const std::string text = "{ \"kept\": \"as sent\", " + Json(Expand({30, 30, 30, 30, 30})).dump().substr(1);
  ASSERT_EQ(Call("POST", "/create_profile", Create(mine, text)).first, 200);
  EXPECT_EQ(ProfileTestWorld::Read(mine), text) << "stored byte for byte";
  ASSERT_EQ(Call("PUT", "/set_tool_profile", {{"path", mine}, {"tool_id", 1}}).first, 200);
  // Assigning a profile fills the cache at once; type 6 is its travel speed.
  EXPECT_EQ((*LocalSpeedProfilesApiClient().GetToolProfile(1))->at(6), 30);
  ASSERT_EQ(Call("POST", "/create_profile_from_short", Create(mine, ShortJson(60, 60, 60, 60, 60))).first, 200);
  EXPECT_EQ((*LocalSpeedProfilesApiClient().GetToolProfile(1))->at(1), 60) << "a write refills the cache";
  EXPECT_EQ(Stored(mine), Expand({60, 60, 60, 60, 60}));

  // The assigned file under other spellings and through links.
  fs::create_directory_symlink(User(""), world_.Root() + "/persistent/speeds/sub");
  // The folder link made above points back at its own folder, so sub/mine and this alias both lead
  // to the same file as mine.
  fs::create_symlink(mine, User("alias"));
  const std::string root = world_.Root();
  // Comparing the paths as text would miss every spelling but the first. The directory x is never
  // created, so that path works only once "x/.." is folded away. The refusal repeats the path as
  // it was sent.
  for (const std::string& path : {mine, root + "/persistent/speeds//mine", root + "/persistent/speeds/./x/../mine",
                                  User("sub/mine"), User("alias")}) {
    EXPECT_EQ(Call("PUT", "/delete", {{"path", path}}),
              std::pair(409, Envelope(409, "Cannot delete profile \"" + path + "\": it is currently assigned to tool 1")))
        << path;
  }
  EXPECT_TRUE(fs::exists(mine));

  // Nothing outside the profile folders is written, linked or deleted.
  const std::string outside = root + "/persistent/storage.json";
  ProfileTestWorld::Write(outside, "precious");
  // Through this link a path that looks as if it lies in the user folder leads out of it, which
  // checking the text for ".." would not notice.
  fs::create_directory_symlink(root + "/persistent", User("up"));
  for (const std::string& path : {outside, User("../storage.json"), User("up/storage.json")}) {
    // Writing, deleting and assigning all give the same answer, so one expected value serves the
    // three.
    const auto refused = std::pair(403, Envelope(403, "Path is outside the profile folders: " + path));
    EXPECT_EQ(Call("POST", "/create_profile", Create(path, Json(Expand({1, 1, 1, 1, 1})))), refused) << path;
    EXPECT_EQ(Call("PUT", "/delete", {{"path", path}}), refused) << path;
    EXPECT_EQ(Call("PUT", "/set_tool_profile", {{"path", path}, {"tool_id", 0}}), refused) << path;
  }
  EXPECT_EQ(ProfileTestWorld::Read(outside), "precious");
  EXPECT_EQ(fs::read_symlink(Link(0)), BuiltIn("Стандарт"));
  // A NUL byte would cut the path short at the system: refused as bad input.
  const std::string cut = mine + std::string("\0/x", 3);
  // The message shows the path quoted with %q, so the NUL appears in escaped form.
  const auto nul = std::pair(400, Envelope(400, "Path contains a NUL byte: " + common::Sprintf("%q", cut)));
  EXPECT_EQ(Call("PUT", "/delete", {{"path", cut}}), nul);
  EXPECT_EQ(Call("PUT", "/set_tool_profile", {{"path", cut}, {"tool_id", 0}}), nul);
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_EQ(fs::read_symlink(Link(0)), BuiltIn("Стандарт"));

  EXPECT_EQ(Call("PUT", "/delete", {{"path", BuiltIn("Медленно")}}).first, 403) << "the file module refuses built-ins";
  // Moves tool 1 off the profile; while it was assigned, the deletes below would answer 409.
  ASSERT_EQ(Call("PUT", "/set_tool_profile", {{"path", BuiltIn("Стандарт")}, {"tool_id", 1}}).first, 200);
  EXPECT_EQ(Call("PUT", "/delete", {{"path", User("alias")}}).first, 200);
  EXPECT_EQ(Call("PUT", "/delete", {{"path", mine}}).first, 200);
  EXPECT_FALSE(fs::exists(mine));

  // A target that is no valid profile is linked; reading it then fails.
  ProfileTestWorld::Write(User("broken"), R"({"inset0": 1})");
  // The capture must exist before the call, as the line it looks for is logged while the call
  // runs.
  modframe::testing::LogCapture log;
  EXPECT_EQ(Call("PUT", "/set_tool_profile", {{"path", User("broken")}, {"tool_id", 0}}).first, 200);
  EXPECT_TRUE(log.Has("Error while populating cahce: ")) << log.Text();
  // The link was made although the file lacks nearly all fields, so the fault shows only when the
  // profile is read.
  EXPECT_EQ(Call("POST", "/get_tool_profile", {{"tool_id", 0}}).first, 422);
  EXPECT_EQ((*LocalSpeedProfilesApiClient().GetToolProfile(0))->at(1), 25) << "the cache keeps the last good speeds";
}

}  // namespace
}  // namespace varnod::modules::speed_profiles
