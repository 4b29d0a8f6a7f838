#include "sim/module_farm/farm.h"

#include <gtest/gtest.h>

#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace sim::module_farm {
namespace {

using namespace std::chrono_literals;
namespace requests = varnod::requests;

common::Json Script() {
  return common::JsonParse(R"({
    "modules": {
      "gcode-player": {"routes": [
        {"method": "POST", "path": "/", "body": {"reading_id": "r1"}},
        {"method": "GET", "path": "/steps", "replies": [{"body": 1}, {"body": 2}]},
        {"method": "GET", "path": "/broken", "status": 500, "body": {"initial_code": 500, "message": "boom"}},
        {"method": "PUT", "path": "/tool", "when": {"tool_id": 1}, "body": "second"},
        {"method": "PUT", "path": "/tool", "body": "any"}]},
      "usb-mounter": {}
    },
    "system_manager": {"replies": {"wifi_conn_status": "True", "ip_list": "eth0#inet#192.0.2.10/24"}}
  })").value();
}

class FarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto farm = ModuleFarm::Start(Script());
    ASSERT_TRUE(farm) << farm.error().Message();
    farm_ = std::move(*farm);
    varnod::modframe::SetResolverPortForTesting(farm_->ResolverPort());
  }
  void TearDown() override { varnod::modframe::SetResolverPortForTesting(varnod::modframe::kResolverPort); }
  std::unique_ptr<ModuleFarm> farm_;
};

TEST_F(FarmTest, ResolvesModulesAndAnswersTheirRoutesInTurn) {
  const int port = varnod::modframe::ResolveModule("gcode-player");
  ASSERT_EQ(port, farm_->PortOf("gcode-player"));
  EXPECT_NE(varnod::modframe::ResolveModule("usb-mounter"), 0);
  EXPECT_EQ(varnod::modframe::ResolveModule("services"), 0);
  common::Json status;
  ASSERT_TRUE(requests::GenericRequest(port, "/", "POST", std::nullopt, nullptr, &status));
  EXPECT_EQ(status["reading_id"], "r1");
  std::vector<int> steps;
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    ASSERT_TRUE(requests::GenericRequest(port, "/steps?x=1", "GET", std::nullopt, nullptr, &v));
    steps.push_back(v);
  }
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 2}));  // the last reply stays
  auto broken = requests::GenericRequest(port, "/broken", "GET");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().As<requests::RequestErrorDetail>()->value.Message, "boom");
  auto missing = requests::GenericRequest(port, "/nowhere", "PUT", std::optional<common::Json>(common::Json{{"a", 1}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<requests::RequestErrorDetail>()->value.InitialCode, 404);
  const auto asked = farm_->Requests("gcode-player", "PUT", "/nowhere");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, R"({"a":1})");
  EXPECT_EQ(farm_->Requests("gcode-player", "GET", "/steps")[0].path, "/steps?x=1");
}

TEST_F(FarmTest, RoutesWithABodyConditionAnswerOnlyTheirRequests) {
  const int port = farm_->PortOf("gcode-player");
  auto ask = [port](const std::string& body) {
    std::string raw;
    auto st = requests::GenericRequest(port, "/tool", "PUT", std::optional<common::Json>(common::JsonParse(body).value()),
                                       nullptr, &raw);
    return st ? raw : "error";
  };
  EXPECT_EQ(ask(R"({"tool_id": 1, "extra": true})"), R"("second")");
  EXPECT_EQ(ask(R"({"tool_id": 0})"), R"("any")");
  EXPECT_EQ(ask(R"([1])"), R"("any")");
  // A condition added later still goes before the route without one.
  farm_->SetReply("gcode-player", "PUT", "/tool", Reply{200, common::Json("first"), {}, {}},
                  common::Json{{"tool_id", 0}});
  EXPECT_EQ(ask(R"({"tool_id": 0})"), R"("first")");
  EXPECT_EQ(ask(R"({"tool_id": 1})"), R"("second")");
}

TEST_F(FarmTest, RepliesChangeWhileItRuns) {
  const int port = farm_->PortOf("gcode-player");
  // Through the control route, as a program would.
  const common::Json change{{"module", "gcode-player"}, {"method", "POST"}, {"path", "/"},
                            {"body", {{"reading_id", ""}}}};
  ASSERT_TRUE(requests::GenericRequest(farm_->ResolverPort(), "/farm/reply", "PUT", std::optional<common::Json>(change)));
  common::Json status;
  ASSERT_TRUE(requests::GenericRequest(port, "/", "POST", std::nullopt, nullptr, &status));
  EXPECT_EQ(status["reading_id"], "");
  farm_->SetReply("usb-mounter", "GET", "/current", Reply{200, common::Json{{"current_dir", "/media/a"}}, {}, {}});
  common::Json current;
  ASSERT_TRUE(requests::GenericRequest(farm_->PortOf("usb-mounter"), "/current", "GET", std::nullopt, nullptr, &current));
  EXPECT_EQ(current["current_dir"], "/media/a");
  EXPECT_FALSE(farm_->SetReplies("nobody", "GET", "/", {Reply{}}));
  EXPECT_TRUE(farm_->WaitForRequests("usb-mounter", "GET", "/current", 1, 1s));
  EXPECT_FALSE(farm_->WaitForRequests("usb-mounter", "GET", "/current", 2, 10ms));
}

TEST_F(FarmTest, TheSystemManagerAnswersQueriesAndActions) {
  varnod::modules::dravik_manager::DravikManagerApiClient client;
  client.Address = "127.0.0.1:" + std::to_string(farm_->SystemManagerPort());
  EXPECT_EQ(client.GetWifiConnectionStatus().value(), true);
  EXPECT_EQ(client.GetLanConnectionStatus().value(), true);
  farm_->SetSystemManagerReply("ip_list", "wlan0#inet#192.0.2.11/24");
  farm_->SetSystemManagerReply("wifi_conn_status", "False");
  EXPECT_EQ(client.GetLanConnectionStatus().value(), false);
  EXPECT_EQ(client.GetWifiConnectionStatus().value(), false);
  EXPECT_EQ(client.RestartManager().value(), "ok");
  const auto log = farm_->Requests(kSystemManagerName, "TCP", "");
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].body, R"({"get":"wifi_conn_status"})");
}

}  // namespace
}  // namespace sim::module_farm
