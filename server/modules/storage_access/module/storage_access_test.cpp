// The storage access module over HTTP and its client's cloned store.
#include "server/modules/storage_access/module/storage_access.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "server/core/storage/storage.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"

namespace varnod::modules::storage_access {
namespace {

class StorageAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and clearing the folder first
    // gives each test an empty store. That is why unset keys can be tested.
    dir_ = std::filesystem::temp_directory_path() / ("storage-access-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(storage::Initialize(dir_.string()));
    // The handler reads the member on each call, so a test can start a print midway by giving it a
    // value; empty means that no job is running.
    modules_.Add("gcode-player").POST("/", [this](webengine::Context& c) { c.JSON(200, {{"reading_id", reading_}}); });
    module_.Start(0, env::Environment{});
    client_.port = module_.Port();
  }
  // The store is closed before its folder is removed.
  void TearDown() override {
    (void)storage::SharedStorage().Close();
    std::filesystem::remove_all(dir_);
  }
  // Anything but GET goes out as a POST, and status 0 stands for no reply at all.
  std::pair<int, std::string> Send(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", module_.Port());
    auto r = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
    return r ? std::pair(r->status, r->body) : std::pair(0, std::string());
  }

  std::filesystem::path dir_;
  // Declared before the fake modules, and so destroyed after them, because their handler reads it.
  std::string reading_;
  testing::FakeModules modules_;
  StorageAccess module_;
  StorageAccessApiClient client_;
};

TEST_F(StorageAccessTest, FanSpeedsAreCheckedAndKeptAsGiven) {
  // A speed that was never set is an error, not 0, both over HTTP and through the client.
  EXPECT_EQ(Send("GET", "/gcode/intake"), std::pair(500, std::string(R"({"error":"unable to find key gcode_chamber_intake"})")));
  auto missing = client_.GetIntake();
  ASSERT_FALSE(missing);

  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // A 400 without a text here is only checked for an error member, since the wording comes from
  // the decoder. The case with 42.5 stands last because the client reads that value back after the
  // loop.
  const Case cases[] = {
      {R"({"value":0})", 200, nullptr},
      {R"({"value":100})", 200, nullptr},
      {R"({"value":100.5})", 400, kFanSpeedRange},
      {R"({"value":-1})", 400, kFanSpeedRange},
      {R"({"value":"fast"})", 400, nullptr},
      {"{", 400, nullptr},
      {R"({"value":42.5})", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, body] = Send("POST", "/gcode/recirculation", c.body);
    EXPECT_EQ(status, c.status);
    if (c.error) {
      EXPECT_EQ(body, common::Json({{"error", c.error}}).dump());
    } else if (status != 200) {
      EXPECT_TRUE(common::Json::parse(body).contains("error"));
    }
  }
  EXPECT_DOUBLE_EQ(*client_.GetRecirculation(), 42.5);
  ASSERT_TRUE(client_.SetIntake(35));
  // Intake has its own key, so none of the recirculation writes above show up in it.
  EXPECT_EQ(Send("GET", "/gcode/intake"), std::pair(200, std::string(R"({"value":35})")));
  EXPECT_EQ(Send("POST", "/gcode/intake", "{}").first, 200);
  EXPECT_DOUBLE_EQ(*client_.GetIntake(), 0) << "a body without a value stores 0";
}

// Both tools start at type 2, and the refused writes must leave that unchanged until the valid
// one.
TEST_F(StorageAccessTest, NozzleTypesDefaultAndAreGuardedDuringAPrint) {
  auto nozzles = client_.GetNozzles();
  ASSERT_TRUE(nozzles);
  EXPECT_EQ(*nozzles, (std::vector<NozzleSetting>{{0, 2}, {1, 2}}));
  EXPECT_TRUE(storage::SharedStorage().GetDump().contains("meridan_nozzle_1")) << "the read stored the default";

  // Each body has one number just out of range: tool 2, type 5 and type -1.
  for (const char* bad : {R"({"tool":2,"nozzle_type":1})", R"({"tool":0,"nozzle_type":5})", R"({"tool":0,"nozzle_type":-1})"}) {
    EXPECT_EQ(Send("POST", "/nozzles", bad), std::pair(400, std::string(R"({"error":"invalid nozzle setting"})"))) << bad;
  }
  EXPECT_EQ(Send("POST", "/nozzles", R"({"tool":0.5,"nozzle_type":1})").first, 400);
  ASSERT_TRUE(client_.SetNozzle(1, 4));
  EXPECT_EQ(*client_.GetNozzles(), (std::vector<NozzleSetting>{{0, 2}, {1, 4}}));

  // From here the fake player reports a job, which makes the guard refuse the write. Reading the
  // nozzles still works, and tool 1 keeps the 4 set earlier.
  reading_ = "job-1";
  auto [status, body] = Send("POST", "/nozzles", "not even json");
  EXPECT_EQ(status, 409) << "the guard answers before the body is read";
  EXPECT_EQ(common::Json::parse(body)["message"], "This operation is unavailable while printing.");
  EXPECT_EQ(client_.GetNozzles()->at(1).nozzle_type, 4);
}

// Checks the separation both ways: layer 13 saved on the server leaves the clone at 12, and night
// mode switched off in the clone stays on at the server.
TEST_F(StorageAccessTest, TheClonedStoreIsTheCallersOwn) {
  ASSERT_TRUE(storage::SharedStorage().SaveCurrentLayer(12));
  ASSERT_TRUE(storage::SharedStorage().SetNightModeState(true));
  auto clone = client_.GetClonedStorage();
  ASSERT_TRUE(clone) << clone.error().Message();
  EXPECT_EQ((*clone)->GetCurrentLayer(), 12) << "a JSON number reads back as the integer";
  EXPECT_TRUE(*(*clone)->GetNightModeState());

  ASSERT_TRUE(storage::SharedStorage().SaveCurrentLayer(13));
  EXPECT_EQ((*clone)->GetCurrentLayer(), 12);
  ASSERT_TRUE((*clone)->SetNightModeState(false));
  EXPECT_TRUE(*storage::SharedStorage().GetNightModeState());

  // The dump over HTTP is taken afresh, so it shows 13 where the clone still has 12.
  auto [status, body] = Send("GET", "/");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(common::Json::parse(body)["current_layer"], 13);
}

}  // namespace
}  // namespace varnod::modules::storage_access
