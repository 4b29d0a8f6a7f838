// The material and speed profile modules in the real printer server, in a world of its
// own, on fresh storage roots (the skip-mechanic route: a printer model with its tools
// and no board): the built-in profiles and the tools' starter assignment, reading,
// creating and deleting profiles, temporary tool profiles, the reset and its guards,
// speed modes and travel speeds, and profile paths that try to leave the profile
// folders through links and "..".
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/core/requests/request_error.h"
#include "server/core/storage/storage.h"
#include "server/modules/fs_rw/models/models.h"
#include "tests/e2e/server/world.h"

namespace {

using e2e::ReadFile;
using e2e::WriteFile;
using e2e::WaitFor;

namespace fs = std::filesystem;
using Json = common::Json;
using namespace std::chrono_literals;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr int kMaterials = 28724, kSpeeds = 28725, kPlayback = 28715;
// The testing environment's roots, which the skip-mechanic route uses.
const std::string kBuiltIns = "/testing/readonly/materials/";
const std::string kUser = "/testing/dravserver/materials/";
const std::string kTemp = "/testing/dravserver/temp_material_profiles/";
const std::string kSpeedBuiltIns = "/testing/readonly/speeds/";
const std::string kSpeedUser = "/testing/dravserver/speeds/";
const std::string kStarter = kBuiltIns + "PLA (DRAVIK)";
const std::string kStandard = kSpeedBuiltIns + "Стандарт";
const std::string kDraft = kSpeedBuiltIns + "Черновик";

std::string Envelope(int code, const std::string& message) {
  return varnod::requests::RequestError{code, message, {}, nullptr}.JsonText();
}

// An error of the file module, passed on with its hop.
std::string FromFiles(int code, const std::string& message, const std::string& endpoint) {
  return varnod::requests::RequestError{code, message, {{28713, endpoint}}, nullptr}.JsonText();
}

using Answer = std::pair<int, std::string>;
const Answer kDone{200, ""};

Answer Call(int port, const std::string& method, const std::string& route, const Json& body = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60, 0);
  const std::string text = body.is_null() ? "" : body.dump();
  auto r = method == "GET"    ? cli.Get(route)
           : method == "POST" ? cli.Post(route, text, "application/json")
                              : cli.Put(route, text, "application/json");
  if (!r) return {0, "no reply"};
  return {r->status, r->body};
}

Json Body(const Answer& a) { return Json::parse(a.second); }

Json Create(const std::string& path, const std::string& name, const std::string& data) {
  return {{"path", path}, {"name", name}, {"data", varnod::modules::fs_rw::EncodeBase64(data)}};
}
Json Tool(int tool) { return {{"tool_id", tool}}; }
Json PathTool(const std::string& path, int tool) { return {{"path", path}, {"tool_id", tool}}; }
Json Path(const std::string& path) { return {{"path", path}}; }

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
    std::error_code ec;
    fs::remove_all("/testing", ec);
  }
  void TearDown() override { e2e::ResetWorld(); }

  // The server with the speed mode set beforehand in its settings store; returns once
  // both profile modules have finished their start-up.
  void StartServer(std::uint8_t speed_mode = 1) {
    e2e::ResetWorld();
    {
      fs::create_directories("/storage/dravserver");
      varnod::storage::Storage settings;
      ASSERT_TRUE(settings.Open("/storage/dravserver/"));
      ASSERT_TRUE(settings.SetSpeedModeState({speed_mode}));
      ASSERT_TRUE(settings.Close());
    }
    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"}), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; })) << ReadFile(kLog);
    ASSERT_TRUE(WaitFor([] { return Call(kSpeeds, "GET", "/") == Answer{200, R"({"status":1,"message":"speed-profiles"})"}; }))
        << ReadFile(kLog);
    // The material module's start-up ends with every tool linked to a profile.
    ASSERT_TRUE(WaitFor([this] {
      tools_ = 0;
      for (;; ++tools_) {
        auto a = Call(kMaterials, "PUT", "/get_tool_profile", Tool(tools_));
        if (a.first == 400) return tools_ > 0;
        if (a.first != 200) return false;
      }
    })) << ReadFile(kLog);
  }

  std::string ToolPath(int tool) {
    auto a = Call(kMaterials, "PUT", "/get_tool_profile", Tool(tool));
    return a.first == 200 ? Body(a)["path"].get<std::string>() : a.second;
  }

  int tools_ = 0;
};

TEST_F(Profiles, MaterialProfilesListReadCreateDeleteAndAssign) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_GE(tools_, 2);
  EXPECT_EQ(Call(kMaterials, "GET", "/"), Answer(200, R"({"status":1,"message":"material-profiles"})"));

  // 22 built-ins, read-only; the user's own follow them.
  const std::string starter_text = ReadFile(kStarter);
  const Json starter = Json::parse(starter_text);
  WriteFile(kUser + "deep/Mine", starter_text);
  auto list = Call(kMaterials, "GET", "/list");
  ASSERT_EQ(list.first, 200);
  const Json entries = Body(list);
  ASSERT_EQ(entries.size(), 23u) << list.second;
  for (std::size_t i = 0; i < 22; ++i) EXPECT_TRUE(entries[i]["read_only"].get<bool>()) << entries[i];
  EXPECT_EQ(entries[22]["path"], kUser + "deep");
  EXPECT_EQ(Call(kMaterials, "GET", "/dirs"), list);

  // Every tool uses the starter; a profile is named after its file.
  for (int t = 0; t < tools_; ++t) EXPECT_EQ(ToolPath(t), kStarter) << t;
  auto read = Call(kMaterials, "PUT", "/get_tool_profile", Tool(0));
  EXPECT_EQ(Body(read)["profile"]["Name"], "PLA (DRAVIK)");
  EXPECT_EQ(Body(read)["profile"]["ExtruderTemp"], 210);
  auto mine = Call(kMaterials, "POST", "/get_profile", Path(kUser + "deep/Mine"));
  ASSERT_EQ(mine.first, 200);
  EXPECT_EQ(Body(mine)["profile"]["Name"], "Mine");
  WriteFile(kUser + "empty", "");
  EXPECT_EQ(Call(kMaterials, "POST", "/get_profile", Path(kUser + "empty")),
            Answer(500, Envelope(500, "Failed to parse profile data: " + kUser + "empty")));

  // Create by name: a profile that needs no migration is stored byte for byte.
  Json petg = starter;
  petg["Flag"] = 0;  // a user's profile carries no built-in mark
  petg["Name"] = "ignored";
  petg["ExtruderTemp"] = 240;
  petg["MyNote"] = "kept";
  const std::string petg_text = petg.dump(1);
  auto created = Call(kMaterials, "PUT", "/create_profile", Create("", "My PETG", petg_text));
  ASSERT_EQ(created.first, 200) << created.second;
  EXPECT_EQ(Body(created)["path"], kUser + "My PETG");
  EXPECT_EQ(Body(created)["profile"]["Name"], "My PETG");
  EXPECT_EQ(ReadFile(kUser + "My PETG"), petg_text);

  // One without bridge values is stored migrated, sorted and indented.
  Json old = starter;
  old.erase("BridgeSpeed");
  ASSERT_EQ(Call(kMaterials, "PUT", "/create_profile", Create(kUser + "Old", "", old.dump())).first, 200);
  EXPECT_EQ(Json::parse(ReadFile(kUser + "Old"))["BridgeSpeed"], 30);
  EXPECT_EQ(ReadFile(kUser + "Old").find("{\n    \"AfterDryingTemp\": 50,\n"), 0u);
  EXPECT_EQ(Json::parse(ReadFile(kUser + "Old"))["Flag"], 0) << "a copy of a built-in is the user's";

  // Refusals, each writing nothing.
  Json hot = starter;
  hot["ExtruderTemp"] = 600;
  Json fraction = starter;
  fraction["ExtruderTemp"] = 210.0;
  struct Refusal {
    Json body;
    int code;
    std::string reply;  // "" when only the code is checked
  } refusals[] = {
      {Create("", "a/b", petg_text), 400, ""},
      {Create("", "..", petg_text), 400, ""},
      {Create("", "", petg_text), 400, ""},
      {{{"name", "x"}}, 400, Envelope(400, "Empty request data")},
      {Create("", "x", "[1]"), 400, ""},
      {Create("", "x", hot.dump()), 422,
       Envelope(422, "Profile validation failed: validation failed:\n- ExtruderTemp: Expected number less than or "
                     "equal to 500.000000")},
      {Create("", "x", "{\"ExtruderTemp\": 210.0}"), 400, ""},
      {Create(kBuiltIns + "Mine", "", petg_text), 403, FromFiles(403, "Path " + kBuiltIns + "Mine is readonly", "/save")},
      {{{"path", 5}}, 400, Envelope(400, "Failed to parse request as CreateProfileRequest model")},
  };
  for (const auto& r : refusals) {
    auto a = Call(kMaterials, "PUT", "/create_profile", r.body);
    EXPECT_EQ(a.first, r.code) << r.body.dump() << " " << a.second;
    if (!r.reply.empty()) {
      EXPECT_EQ(a.second, r.reply) << r.body.dump();
    }
  }
  EXPECT_TRUE(Body(Call(kMaterials, "PUT", "/create_profile", Create("", "x", "[1]")))["message"]
                  .get<std::string>()
                  .starts_with("Invalid JSON format in profile data: "));
  EXPECT_TRUE(Body(Call(kMaterials, "PUT", "/create_profile", Create("", "x", fraction.dump())))["message"]
                  .get<std::string>()
                  .starts_with("Invalid JSON profile format in profile data: "));
  EXPECT_FALSE(fs::exists(kUser + "x"));
  EXPECT_FALSE(fs::exists(kUser + "a"));

  // Assign, delete: the tool falls back to the starter.
  EXPECT_EQ(Call(kMaterials, "PUT", "/set_tool_profile", PathTool(kUser + "My PETG", 1)), kDone);
  EXPECT_EQ(ToolPath(1), kUser + "My PETG");
  EXPECT_EQ(Call(kMaterials, "PUT", "/set_tool_profile", PathTool(kUser + "nothing", 1)),
            Answer(403, FromFiles(403, "Target not found: " + kUser + "nothing", "/create_symlink")));
  EXPECT_EQ(ToolPath(1), kUser + "My PETG");
  EXPECT_EQ(Call(kMaterials, "PUT", "/delete", Path(kStarter)).first, 403);
  EXPECT_EQ(Call(kMaterials, "PUT", "/delete", Path("")),
            Answer(400, Envelope(400, "Failed to parse request as DeleteProfile model")));
  EXPECT_EQ(Call(kMaterials, "PUT", "/delete", Path(kUser + "My PETG")), kDone);
  EXPECT_FALSE(fs::exists(kUser + "My PETG"));
  EXPECT_EQ(ToolPath(1), kStarter);

  // The limits come from the schema.
  auto limits = Call(kMaterials, "POST", "/get_profile_limits");
  ASSERT_EQ(limits.first, 200);
  EXPECT_EQ(Body(limits)["RetractionLength"].dump(),
            R"({"Minimum":-0.04,"Maximum":10,"MinLength":null,"MaxLength":null,"Required":true})");
}

TEST_F(Profiles, TemporaryToolProfiles) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto temporary = Answer(409, Envelope(409, "No temporary profile is currently assigned to this tool"));
  EXPECT_EQ(Call(kMaterials, "PUT", "/delete_temp_tool_profile", Tool(1)), temporary);
  EXPECT_EQ(Call(kMaterials, "PUT", "/commit_temp_tool_profile", Tool(1)), temporary);
  EXPECT_EQ(Call(kMaterials, "PUT", "/save_temp_tool_profile_as", PathTool(kUser + "X", 1)), temporary);

  // A copy of the built-in starter: the same values under the copy's name.
  const Json before = Body(Call(kMaterials, "PUT", "/get_tool_profile", Tool(1)))["profile"];
  ASSERT_EQ(Call(kMaterials, "PUT", "/create_temp_tool_profile", Tool(1)), kDone);
  const std::string copy = kTemp + "tool1-profile-temp.json";
  EXPECT_EQ(ReadFile(copy), ReadFile(kStarter));
  const Json meta = Json::parse(ReadFile(kTemp + "tool1-profile-temp.meta.json"));
  EXPECT_EQ(meta["original"], kStarter);
  EXPECT_EQ(meta["tool_id"], 1);
  auto now = Call(kMaterials, "PUT", "/get_tool_profile", Tool(1));
  EXPECT_EQ(Body(now)["path"], copy);
  Json renamed = before;
  renamed["Name"] = "tool1-profile-temp.json";
  EXPECT_EQ(Body(now)["profile"], renamed);
  EXPECT_EQ(Call(kMaterials, "PUT", "/create_temp_tool_profile", Tool(1)),
            Answer(409, Envelope(409, "Cannot create new temp profile while a temporary profile is active for this tool")));
  EXPECT_EQ(Call(kMaterials, "PUT", "/set_tool_profile", PathTool(kStarter, 1)),
            Answer(409, Envelope(409, "Cannot assign profile while a temporary profile is active for this tool")));
  // The profile routes cannot write the copy: it lies outside the profile folders.
  EXPECT_EQ(Call(kMaterials, "PUT", "/create_profile", Create(copy, "", ReadFile(kStarter))),
            Answer(403, Envelope(403, "Path is outside the profile folders: " + copy)));

  // A built-in cannot take the copy back: the tool stays temporary.
  EXPECT_EQ(Call(kMaterials, "PUT", "/commit_temp_tool_profile", Tool(1)),
            Answer(403, FromFiles(403, "Path " + kStarter + " is readonly", "/save")));
  EXPECT_EQ(ToolPath(1), copy);
  // Discarding brings the starter back and removes both files.
  EXPECT_EQ(Call(kMaterials, "PUT", "/delete_temp_tool_profile", Tool(1)), kDone);
  EXPECT_EQ(ToolPath(1), kStarter);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(kTemp + "tool1-profile-temp.meta.json"));

  // Saved as a new profile; then a copy of that, edited and committed over it.
  ASSERT_EQ(Call(kMaterials, "PUT", "/create_temp_tool_profile", Tool(1)), kDone);
  EXPECT_EQ(Call(kMaterials, "PUT", "/save_temp_tool_profile_as", PathTool(kTemp + "tool0-profile-temp.json", 1)).first,
            403);
  EXPECT_EQ(Call(kMaterials, "PUT", "/save_temp_tool_profile_as", PathTool(kUser + "Saved", 1)), kDone);
  EXPECT_EQ(ToolPath(1), kUser + "Saved");
  EXPECT_EQ(ReadFile(kUser + "Saved"), ReadFile(kStarter));
  ASSERT_EQ(Call(kMaterials, "PUT", "/create_temp_tool_profile", Tool(1)), kDone);
  Json edited = Json::parse(ReadFile(copy));
  edited["ExtruderTemp"] = 222;
  WriteFile(copy, edited.dump());
  EXPECT_EQ(Call(kMaterials, "PUT", "/commit_temp_tool_profile", Tool(1)), kDone);
  EXPECT_EQ(ReadFile(kUser + "Saved"), edited.dump());
  EXPECT_EQ(ToolPath(1), kUser + "Saved");
  EXPECT_EQ(Body(Call(kMaterials, "PUT", "/get_tool_profile", Tool(1)))["profile"]["ExtruderTemp"], 222);
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(Profiles, ProfilePathsCannotLeaveTheProfileFolders) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Planted: a directory link out of the user folder, a link to a file outside, a
  // profile outside the folders that a link would assign.
  const std::string outside = "/testing/dravserver/precious.json";
  WriteFile(outside, ReadFile(kStarter));
  fs::create_directory_symlink("/testing/dravserver", kUser + "up");
  fs::create_symlink(outside, kUser + "precious-link");
  fs::create_directory_symlink("/testing/dravserver", kSpeedUser + "up");
  const std::string starter_text = ReadFile(kStarter);
  const std::string speed_text = Json{{"inset0", 1}}.dump();

  const std::vector<std::string> paths = {
      outside, kUser + "../precious.json", kUser + "up/precious.json", kUser + "precious-link",
      kUser + "up/temp_material_profiles/tool0-profile-temp.json", kTemp + "tool0-profile-temp.json", "/tmp/x.json",
      "relative/x.json"};
  for (const std::string& path : paths) {
    const Answer refused{403, Envelope(403, "Path is outside the profile folders: " + path)};
    EXPECT_EQ(Call(kMaterials, "PUT", "/create_profile", Create(path, "", starter_text)), refused) << path;
    EXPECT_EQ(Call(kMaterials, "PUT", "/delete", Path(path)), refused) << path;
    EXPECT_EQ(Call(kMaterials, "PUT", "/set_tool_profile", PathTool(path, 0)), refused) << path;
    EXPECT_EQ(Call(kSpeeds, "PUT", "/set_tool_profile", PathTool(path, 0)), refused) << path;
    EXPECT_EQ(Call(kSpeeds, "PUT", "/delete", Path(path)), refused) << path;
  }
  for (const std::string& path : {kSpeedUser + "../speed_travel.json", kSpeedUser + "up/speed_travel.json"}) {
    EXPECT_EQ(Call(kSpeeds, "POST", "/create_profile", Create(path, "", speed_text)),
              Answer(403, Envelope(403, "Path is outside the profile folders: " + path)));
  }
  EXPECT_EQ(ReadFile(outside), starter_text);
  EXPECT_TRUE(fs::is_symlink(kUser + "precious-link"));
  EXPECT_TRUE(fs::exists(kTemp + "tool0-profile-link"));
  EXPECT_EQ(ToolPath(0), kStarter);
  EXPECT_NE(ReadFile("/testing/dravserver/speed_travel.json").find("\"mode\": 1"), std::string::npos);

  // Inside the folders, spelled with "..", doubled separators and links, all is fine.
  EXPECT_EQ(Call(kMaterials, "PUT", "/create_profile", Create(kUser + "sub/../Fine", "", starter_text)).first, 200);
  EXPECT_EQ(Call(kMaterials, "PUT", "/set_tool_profile", PathTool(kUser + "up/materials//Fine", 0)), kDone);
  EXPECT_EQ(ToolPath(0), kUser + "Fine");
}

TEST_F(Profiles, ResetAndDeletingAProfileInUseAreRefusedWhilePrinting) {
  // The playback's port is taken by a stand-in that reports a job, before the server
  // starts: the server's own playback placeholder cannot serve, and the print guard
  // asks the stand-in.
  std::atomic<bool> printing{true};
  httplib::Server playback;
  playback.Post("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(printing ? R"({"reading_id":"job-1"})" : R"({"reading_id":""})", "application/json");
  });
  // An earlier server of this process may leave the port in TIME_WAIT; a listener
  // still holding it fails the bind all the same.
  playback.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  ASSERT_TRUE(playback.bind_to_port("0.0.0.0", kPlayback));
  std::thread serving([&] { playback.listen_after_bind(); });
  ASSERT_NO_FATAL_FAILURE(StartServer());
  WriteFile(kUser + "Mine", ReadFile(kStarter));

  EXPECT_EQ(Call(kMaterials, "POST", "/reset"),
            Answer(409, Envelope(409, "This operation is unavailable while printing.")));
  // The slicer link deletes (and renames, through a delete) without asking about the
  // print: the module keeps the profile the print uses.
  WriteFile(kUser + "Other", ReadFile(kStarter));
  ASSERT_EQ(Call(kMaterials, "PUT", "/set_tool_profile", PathTool(kUser + "Mine", 0)), kDone);
  EXPECT_EQ(Call(kMaterials, "PUT", "/delete", Path(kUser + "Mine")),
            Answer(409, Envelope(409, "This operation is unavailable while printing.")));
  EXPECT_EQ(ToolPath(0), kUser + "Mine");
  EXPECT_EQ(Call(kMaterials, "PUT", "/delete", Path(kUser + "Other")), kDone);
  printing = false;
  EXPECT_EQ(Call(kMaterials, "POST", "/reset"),
            Answer(403, Envelope(403, "Reset forbidden: the private token is required")));
  EXPECT_TRUE(fs::exists(kUser + "Mine"));
  EXPECT_TRUE(fs::exists(kTemp + "tool0-profile-link"));
  playback.stop();
  serving.join();
}

// Saves cut short by a kill leave temporaries beside the profiles: the server sweeps them
// when it starts, and neither profile module ever lists one as a profile.
TEST_F(Profiles, TemporariesOfInterruptedSavesAreSweptAndNeverListed) {
  const std::string material_left = kUser + common::TemporaryName("My PETG");
  const std::string speed_left = kSpeedUser + common::TemporaryName("Fast");
  WriteFile(material_left, "{\"Name\": \"half");
  WriteFile(speed_left, "{");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_FALSE(fs::exists(material_left));
  EXPECT_FALSE(fs::exists(speed_left));

  // As a save in progress would be, while the server runs.
  WriteFile(kUser + common::TemporaryName("Other"), "{");
  WriteFile(kSpeedUser + common::TemporaryName("Other"), "{");
  for (const int port : {kMaterials, kSpeeds}) {
    const auto list = Call(port, "GET", "/list");
    ASSERT_EQ(list.first, 200);
    for (const Json& entry : Body(list)) {
      EXPECT_FALSE(common::IsTemporaryName(entry["name"].get<std::string>())) << port << " lists " << entry;
    }
  }
}

TEST_F(Profiles, SpeedProfilesModesTravelAndAssignment) {
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  auto stored = [](const std::string& path) { return Json::parse(ReadFile(path)); };
  EXPECT_EQ(stored(kDraft)["extruder_travel"], 100);
  EXPECT_EQ(stored("/testing/dravserver/speed_travel.json")["mode"], 0);
  for (int t = 0; t < tools_; ++t) {
    auto a = Call(kSpeeds, "POST", "/get_tool_profile_short", Tool(t));
    EXPECT_EQ(a, Answer(200, R"({"path":")" + kStandard +
                                 R"(","speed_profile_any":{"perimeter":25,"loop":60,"support":60,"travel":100,"infill":60}})"));
  }
  auto list = Body(Call(kSpeeds, "GET", "/list"));
  ASSERT_EQ(list.size(), 5u) << list;
  EXPECT_EQ(list[3]["name"], "Ручной 1");

  // A short profile expands to 34 keys and projects back.
  const std::string mine = kSpeedUser + "mine";
  const Json shortp = {{"perimeter", 25}, {"loop", 60}, {"support", 70}, {"travel", 90}, {"infill", 80}};
  EXPECT_EQ(Call(kSpeeds, "POST", "/create_profile_from_short", Create(mine, "", shortp.dump())), kDone);
  const Json full = stored(mine);
  EXPECT_EQ(full.size(), 34u);
  EXPECT_EQ(full["bridge_skin3"], 25);
  EXPECT_EQ(full["support_ironing"], 60);
  EXPECT_EQ(full["raft_base"], 70);
  EXPECT_EQ(full["move_retraction"], 90);
  EXPECT_EQ(full["infill"], 80);
  EXPECT_EQ(Body(Call(kSpeeds, "POST", "/get_profile_short", Path(mine)))["speed_profile_any"], shortp);
  EXPECT_EQ(Body(Call(kSpeeds, "POST", "/get_profile", Path(mine)))["speed_profile_any"].size(), 34u);

  // The silent mode's limit, and travel-only changes of a built-in.
  Json fast = shortp;
  fast["travel"] = 120;
  EXPECT_EQ(Call(kSpeeds, "POST", "/create_profile_from_short", Create(mine, "", fast.dump())),
            Answer(422, Envelope(422, "Profile validation failed: field \"travel\" must not exceed 100 mm/s in the "
                                      "current speed mode")));
  EXPECT_EQ(Body(Call(kSpeeds, "POST", "/get_profile_limits_short"))["travel"]["Maximum"], 100);
  const Json draft = {{"perimeter", 80}, {"loop", 80}, {"support", 80}, {"travel", 90}, {"infill", 80}};
  EXPECT_EQ(Call(kSpeeds, "POST", "/create_profile_from_short", Create(kDraft, "", draft.dump())), kDone);
  EXPECT_EQ(stored(kDraft)["extruder_travel"], 90);
  EXPECT_EQ(stored(kDraft)["move_retraction"], 90);
  Json too_fast = draft;
  too_fast["travel"] = 101;
  EXPECT_EQ(Call(kSpeeds, "POST", "/create_profile_from_short", Create(kDraft, "", too_fast.dump())),
            Answer(422, Envelope(422, "travel speed must be from 1 to 100 mm/s in the current speed mode")));
  Json other = draft;
  other["loop"] = 79;
  EXPECT_EQ(Call(kSpeeds, "POST", "/create_profile_from_short", Create(kDraft, "", other.dump())),
            Answer(403, Envelope(403, "built-in speed profiles only allow travel speed changes")));
  // The speed mode applied again gives the built-ins its default travel.
  EXPECT_EQ(Call(kSpeeds, "PUT", "/apply_speed_mode"), kDone);
  EXPECT_EQ(stored(kDraft)["extruder_travel"], 100);

  // A profile in use cannot be deleted, however its path is spelled.
  EXPECT_EQ(Call(kSpeeds, "PUT", "/set_tool_profile", PathTool(mine, 1)), kDone);
  EXPECT_EQ(Body(Call(kSpeeds, "POST", "/get_tool_profile", Tool(1)))["path"], mine);
  fs::create_symlink(mine, kSpeedUser + "alias");
  for (const std::string& path : {mine, kSpeedUser + "/mine", kSpeedUser + "x/../mine", kSpeedUser + "alias"}) {
    EXPECT_EQ(Call(kSpeeds, "PUT", "/delete", Path(path)),
              Answer(409, Envelope(409, "Cannot delete profile \"" + path + "\": it is currently assigned to tool 1")));
  }
  EXPECT_EQ(Call(kSpeeds, "PUT", "/delete", Path(kSpeedBuiltIns + "Медленно")).first, 403);
  EXPECT_EQ(Call(kSpeeds, "PUT", "/set_tool_profile", PathTool(kStandard, 1)), kDone);
  EXPECT_EQ(Call(kSpeeds, "PUT", "/delete", Path(kSpeedUser + "alias")), kDone);
  EXPECT_EQ(Call(kSpeeds, "PUT", "/delete", Path(mine)), kDone);
  EXPECT_FALSE(fs::exists(mine));

  // The first start in another mode gives the built-ins that mode's travel speed; the
  // manual profiles, edited beyond the silent limit, stay.
  Json manual = stored(kSpeedUser + "Ручной 1");
  manual["infill"] = 300;
  WriteFile(kSpeedUser + "Ручной 1", manual.dump());
  ASSERT_NO_FATAL_FAILURE(StartServer(2));
  for (const char* name : {"Медленно", "Стандарт", "Черновик"}) {
    EXPECT_EQ(stored(kSpeedBuiltIns + name)["extruder_travel"], 450) << name;
  }
  EXPECT_EQ(stored("/testing/dravserver/speed_travel.json")["mode"], 2);
  EXPECT_EQ(stored(kSpeedUser + "Ручной 1")["infill"], 300);
  EXPECT_EQ(Body(Call(kSpeeds, "POST", "/get_tool_profile_short", Tool(0)))["speed_profile_any"]["travel"], 450);
  EXPECT_EQ(Body(Call(kSpeeds, "POST", "/get_profile_limits"))["skin"]["Maximum"], 500);
}

}  // namespace
