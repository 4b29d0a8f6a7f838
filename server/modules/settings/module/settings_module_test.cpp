// The settings module over HTTP: listing, applying, and what a change sets off in the
// other modules.
#include "server/modules/settings/module/settings_module.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "server/core/modframe/testing/log_capture.h"
#include "server/core/requests/request_error.h"
#include "server/modules/settings/api_client/settings_api_client.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "sim/sysmgr/simsysmgr.h"

namespace varnod::modules::settings {
namespace {

namespace fs = std::filesystem;

class SettingsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("settings-module-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(storage::Initialize(dir_.string()));
    ASSERT_TRUE(manager_.Start());
    dravik_manager::SetDefaultAddressForTesting(manager_.address());
    // The playback, the speed profiles and the LED manager answer every call.
    auto ok = [](webengine::Context& c) { c.Status(200); };
    auto player = modules_.Add("gcode-player");
    player.POST("/", [](webengine::Context& c) { c.JSON(200, {{"is_paused", false}, {"reading_id", ""}}); });
    player.PUT("/speed_mode", ok);
    modules_.Add("speed-profiles").PUT("/apply_speed_mode", ok);
    modules_.Add("led-manager").PUT("/effect/refresh", ok);
  }
  void TearDown() override {
    dravik_manager::SetDefaultAddressForTesting("");
    (void)storage::SharedStorage().Close();
    fs::remove_all(dir_);
  }

  void StartModule() {
    module_.Start(0, env::Environment{});
    client_.port = module_.Port();
    modules_.ClearCalls();
  }
  std::pair<int, std::string> Post(const std::string& body) {
    httplib::Client cli("127.0.0.1", module_.Port());
    auto r = cli.Post("/apply_setting", body, "application/json");
    return r ? std::pair(r->status, r->body) : std::pair(0, std::string());
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& c : modules_.Calls()) {
      if (c != "gcode-player POST /") out.push_back(c);  // the requirement checks' status calls
    }
    return out;
  }
  storage::Storage& store() { return storage::SharedStorage(); }

  fs::path dir_;
  testing::FakeModules modules_;
  sim::sysmgr::SystemManagerSim manager_{{}};
  SettingsModule module_;
  SettingsApiClient client_;
};

TEST_F(SettingsModuleTest, StartWritesDefaultsAndRunsTheHooks) {
  modframe::testing::LogCapture log;
  StartModule();
  EXPECT_DOUBLE_EQ(*store().GetScreenBrightness(), 100);
  ASSERT_EQ(manager_.Requests("brightness_set").size(), 1u);
  EXPECT_EQ(manager_.Requests("brightness_set")[0].request["brightness"], 100);

  auto status = client_.GetStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(common::Json(*status).dump(), R"({"status":0,"message":null})");
  auto list = client_.GetAllSettings();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_GE(list->size(), 4u);
  EXPECT_EQ((*list)[3][0].ID, "speedmode");
  ASSERT_TRUE((*list)[3][0].AsChoice());
  EXPECT_EQ((*list)[3][0].AsChoice()->CurrentlySelectedID, "speed_mode_std");
}

TEST_F(SettingsModuleTest, NightModeSavesAndRestoresTheSpeedMode) {
  StartModule();
  ASSERT_TRUE(store().SetNightModeSilentState(true));
  ASSERT_TRUE(store().SetSpeedModeState({2}));
  const std::vector<std::string> all = {"speed-profiles PUT /apply_speed_mode", "gcode-player PUT /speed_mode",
                                        "led-manager PUT /effect/refresh"};

  EXPECT_EQ(Post(R"({"Key":"night_mode","Value":true})"), std::pair(200, std::string()));
  EXPECT_EQ(store().GetSpeedModeState()->value, 0);
  EXPECT_EQ(store().GetNightModePrevSpeedMode()->value, 2);
  EXPECT_EQ(Calls(), all);

  modules_.ClearCalls();
  ASSERT_TRUE(client_.ApplySetting("night_mode", false));
  EXPECT_EQ(store().GetSpeedModeState()->value, 2);
  EXPECT_EQ(store().GetNightModePrevSpeedMode()->value, 0);
  EXPECT_EQ(Calls(), all);

  // Silent already: nothing is saved and only the LED is refreshed.
  ASSERT_TRUE(store().SetSpeedModeState({0}));
  modules_.ClearCalls();
  ASSERT_TRUE(client_.ApplySetting("night_mode", true));
  EXPECT_EQ(store().GetNightModePrevSpeedMode()->value, 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{"led-manager PUT /effect/refresh"});

  // Without the speed profiles the night mode still goes through; a speed mode change
  // does not.
  ASSERT_TRUE(client_.ApplySetting("night_mode", false));
  ASSERT_TRUE(store().SetSpeedModeState({1}));
  modules_.Remove("speed-profiles");
  modules_.ClearCalls();
  ASSERT_TRUE(client_.ApplySetting("night_mode", true));
  EXPECT_EQ(store().GetSpeedModeState()->value, 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"gcode-player PUT /speed_mode", "led-manager PUT /effect/refresh"}));
  auto [code, body] = Post(R"({"Key":"speedmode","Value":2})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(common::Json::parse(body)["message"], kNoSpeedProfiles);
  EXPECT_EQ(store().GetSpeedModeState()->value, 2) << "the value stays stored";
}

TEST_F(SettingsModuleTest, FailedModuleCallsAreJoinedAndKeepTheFirstEnvelope) {
  StartModule();
  modules_.Add("led-manager").PUT("/effect/refresh", [](webengine::Context& c) {
    c.Error(requests::RequestError{503, "LED manager is not connected to Zeltor", {}, nullptr}.ToError());
  });
  modules_.Add("gcode-player").PUT("/speed_mode", [](webengine::Context& c) {
    c.Error(requests::RequestError{500, "playback busy", {}, nullptr}.ToError());
  });
  ASSERT_TRUE(store().SetNightModeSilentState(true));
  ASSERT_TRUE(store().SetSpeedModeState({1}));
  auto [code, body] = Post(R"({"Key":"night_mode","Value":true})");
  EXPECT_EQ(code, 400);
  const common::Json envelope = common::Json::parse(body);
  EXPECT_EQ(envelope["initial_code"], 400);
  EXPECT_EQ(envelope["message"], "playback busy");
  ASSERT_EQ(envelope["callstack"].size(), 1u);
  EXPECT_EQ(envelope["callstack"][0]["endpoint"], "/speed_mode");
  EXPECT_EQ(store().GetSpeedModeState()->value, 0) << "the stored change stays";
}

TEST_F(SettingsModuleTest, RefusedRequests) {
  StartModule();
  struct Case {
    const char* body;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"not json", 404, nullptr},
      {R"({"Key":5})", 404, nullptr},
      {R"({"Key":"no_such_setting","Value":1})", 400, kNoSetter},
      {R"({"Key":"night_mode","Value":1})", 400, "unable to cast value to requred type"},
      {R"({"Key":"screenBrightness","Value":20})", 400, "value is out of allowed range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [code, body] = Post(c.body);
    EXPECT_EQ(code, c.code);
    const common::Json envelope = common::Json::parse(body);
    EXPECT_EQ(envelope["initial_code"], c.code);
    if (c.message) {
      EXPECT_EQ(envelope["message"], c.message);
    }
  }
  EXPECT_DOUBLE_EQ(*store().GetScreenBrightness(), 100);
}

TEST_F(SettingsModuleTest, HooksRunAfterTheValueIsStored) {
  StartModule();
  ASSERT_TRUE(client_.ApplySetting("screenBrightness", 80));
  EXPECT_EQ(manager_.Requests("brightness_set").back().request["brightness"], 80);

  // The system manager is gone: the value stays, the reply carries its error.
  manager_.Stop();
  auto [code, body] = Post(R"({"Key":"screenBrightness","Value":70})");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(common::Json::parse(body)["message"].get<std::string>().rfind("dial ", 0), 0u) << body;
  EXPECT_DOUBLE_EQ(*store().GetScreenBrightness(), 70);
}

}  // namespace
}  // namespace varnod::modules::settings
