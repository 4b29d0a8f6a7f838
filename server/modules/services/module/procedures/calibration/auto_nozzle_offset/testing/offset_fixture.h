// The nozzle-offset procedures' test fixture: the steps' recording printer of a printer
// type 14 (a switching head with the calibration pin), a playback stand-in that prints
// a template until told it ended, the file modules, and a resolver that names them.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "common/format.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/calibration/common/testing/player_stand_in.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::calibration::testing {

class OffsetProcedureTest : public commands::testing::StepsTest {
 protected:
  OffsetProcedureTest() : StepsTest(gcode_handling::recording::JetSwitchPrinter(14)) {
    storage_ = files_.env().Storage;
    storage_.TempPath = files_.dir() + "/tmp/";
    names_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      const common::Json table = {{"gcode-player", player_.Port()},
                                  {"fs-rw", files_.FilesPort()},
                                  {"fs-streamer", streamer_->Port()},
                                  {"module-resolver", names_port_.load()}};
      res.set_content(table.dump(), "application/json");
    });
    const int port = names_.bind_to_any_port("127.0.0.1");
    names_port_ = port;
    names_serving_ = std::thread([this] { names_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !names_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    steps_resolver_ = modframe::ResolverPort();
    modframe::SetResolverPortForTesting(port);
  }
  ~OffsetProcedureTest() override {
    modframe::SetResolverPortForTesting(steps_resolver_);
    names_.stop();
    names_serving_.join();
  }

  const hwdata::PinkyProperties& Pin() const {
    return dynamic_cast<const hwdata::JetSwitch&>(*printer_model.Toolheads.front()).PinkyProps;
  }
  std::pair<double, double> Offset() const { return store.GetXYOffset(1); }
  static FullForm Subtitled(procedures::testing::ProcedureRun& run, const std::string& subtitle) {
    return run.WaitForm([&](const FullForm& f) { return f.layout.subtitle == subtitle; });
  }

  // The chamber's fans as the motion host reports them before a run: the recirculation
  // at an odd share, the intake off.
  static constexpr double kRecirculationBefore = 0.25;
  void ChamberFans() {
    printer->SetObject("fan_generic recirculation", {{"speed", kRecirculationBefore}});
    printer->SetObject("fan_generic intake", {{"speed", 0.0}});
  }
  // Whether the chamber's fans were sent back to the speeds ChamberFans gave them (a
  // template print leaves them at its own).
  bool ChamberFansPutBack() const {
    const auto events = printer->Events();
    for (const std::string& line :
         {common::Sprintf("line: SET_FAN_SPEED FAN=\"recirculation\" SPEED=%f", kRecirculationBefore),
          std::string("line: SET_FAN_SPEED FAN=\"intake\" SPEED=0.000000")}) {
      if (std::find(events.begin(), events.end(), line) == events.end()) return false;
    }
    return true;
  }

  // Waits until the playback got a start after the `before` it had.
  void AwaitStart(std::size_t before) {
    EXPECT_TRUE(procedures::testing::WaitFor([&] { return player_.Starts().size() > before; })) << "no template print";
  }

  PlayerStandIn player_;
  std::atomic<int> names_port_{0};
  env::StorageEnv storage_;
  httplib::Server names_;
  std::thread names_serving_;
  int steps_resolver_ = 0;
};

}  // namespace varnod::modules::services::calibration::testing
