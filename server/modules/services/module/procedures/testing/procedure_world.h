// The steps' fixture with the status light's and the notifications' neighbours: the
// real notification manager (its light at a recording setter) and the LED manager
// standing in on a module farm that logs each request, all named by a resolver of the
// test's own next to the steps' modules.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/env/environment.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/notification_manager/module/notification_manager.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "sim/module_farm/farm.h"

namespace varnod::modules::services::procedures::testing {

class RecordingLight : public notification_manager::LedEffectSetter {
 public:
  common::Status SetEffect(const led_manager::SetEffectRequest&) override { return common::Ok(); }
};

class ProcedureTest : public commands::testing::StepsTest {
 protected:
  explicit ProcedureTest(hwdata::Printer model = gcode_handling::recording::JetSwitchPrinter(12))
      : StepsTest(std::move(model)) {
    auto leds = sim::module_farm::ModuleFarm::Start(common::Json::parse(R"({"modules": {"led-manager": {
        "port": 0, "routes": [{"method": "PUT", "path": "/effect", "body": {}},
                              {"method": "PUT", "path": "/map", "body": {}}]}}})"));
    if (!leds) std::abort();
    leds_ = std::move(*leds);
    notifications_ = std::make_shared<notification_manager::NotificationManager>(std::make_shared<RecordingLight>());
    notifications_->Start(0, env::TestingEnv());
    names_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      const common::Json table = {{"gcode-player", player_port_},
                                  {"fs-rw", files_.FilesPort()},
                                  {"fs-streamer", streamer_->Port()},
                                  {"led-manager", leds_->PortOf("led-manager")},
                                  {"notification-manager", notifications_->Port()}};
      res.set_content(table.dump(), "application/json");
    });
    const int port = names_.bind_to_any_port("127.0.0.1");
    names_serving_ = std::thread([this] { names_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !names_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    steps_resolver_ = modframe::ResolverPort();
    modframe::SetResolverPortForTesting(port);
  }
  ~ProcedureTest() override {
    modframe::SetResolverPortForTesting(steps_resolver_);
    names_.stop();
    names_serving_.join();
  }

  // The LED manager's requests so far, as "<method> <path> <body>".
  std::vector<std::string> LedRequests() const {
    std::vector<std::string> out;
    for (const auto& r : leds_->Requests()) {
      out.push_back(r.method + " " + r.path + " " + common::Json::parse(r.body, nullptr, false).dump());
    }
    return out;
  }
  void ClearLedRequests() { leds_->ClearRequests(); }

  std::unique_ptr<sim::module_farm::ModuleFarm> leds_;
  std::shared_ptr<notification_manager::NotificationManager> notifications_;
  httplib::Server names_;
  std::thread names_serving_;
  int steps_resolver_ = 0;
};

}  // namespace varnod::modules::services::procedures::testing
