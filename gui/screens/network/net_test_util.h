// The fixture of the network screens' tests: the screen-manager fixture over the module
// farm (the slicer link's GET "/"), plus the system-manager stand-in on a free loopback
// port that the screens' clients are pointed at.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "gui/screens/screen_test_util.h"
#include "server/modules/dravik_manager/api_client/exchange.h"
#include "sim/sysmgr/simsysmgr.h"

namespace varnod::gui::screens::nettest {

inline constexpr char kFarmScript[] = R"({"modules": {
    "meridan-connect": {"routes": [{"method": "GET", "path": "/", "body": {"status": 1, "printer_name": "Цех 3", "ready_for_print": true}}]},
    "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"is_playing": false}}]},
    "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

// A request's members by name, whatever order they were written in.
inline std::map<std::string, std::string> Fields(const common::Json& request) {
  std::map<std::string, std::string> out;
  if (!request.is_object()) return out;
  for (auto it = request.begin(); it != request.end(); ++it) out[it.key()] = it.value().dump();
  return out;
}
inline std::map<std::string, std::string> Fields(std::initializer_list<std::pair<const char*, const char*>> members) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : members) out[k] = common::Json(v).dump();
  return out;
}

class NetScreenTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    sysmgr_ = std::make_unique<sim::sysmgr::SystemManagerSim>(sim::sysmgr::Options{});
    ASSERT_TRUE(sysmgr_->Start());
    modules::dravik_manager::SetDefaultAddressForTesting(sysmgr_->address());
  }
  void TearDown() override {
    // The manager's own polls end with it; every task of the screens must end too.
    if (sm_) sm_->Stop();
    EXPECT_TRUE(widgets::tasks::WaitIdle(std::chrono::seconds(10)));
    ScreenFarmTest::TearDown();
    modules::dravik_manager::SetDefaultAddressForTesting("");
    if (sysmgr_) sysmgr_->Stop();
  }
  // The stand-in's requests named `name`, once there are at least `n` (within 10 s of
  // frames).
  std::vector<sim::sysmgr::Recorded> WaitRequests(const std::string& name, std::size_t n = 1) {
    std::vector<sim::sysmgr::Recorded> got;
    FramesUntil([&] { return (got = sysmgr_->Requests(name)).size() >= n; });
    return got;
  }
  void Enter(ScreenIndex id, std::any data = {}) {
    sm_->RequestScreen(id, std::move(data));
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == id; }));
  }
  // The toolkit clock moves by `d` (tickers look at it).
  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }

  std::unique_ptr<sim::sysmgr::SystemManagerSim> sysmgr_;
};

}  // namespace varnod::gui::screens::nettest
