// The experimental nozzle alignment on the real zelto: the services module of the test
// process runs the procedure beside the real printer server, whose playback prints the
// template (here only the head's position, so the run stays short, as the automatic
// alignment's run does) on the simulated board of type 14. The printed walls of both
// towers stand in the Y driver's stall line, tool 1's shifted by a known offset; the
// procedure's scans meet them where a printed wall would stop the head, and the offset
// that comes out is the one tool 1's shift calls for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/geometry/points.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"
#include "tests/e2e/calibration_runs/calibration_world.h"

namespace e2e::calibration_runs {
namespace {

namespace enoc = varnod::modules::services::calibration::experimental_nozzle_offset;
using varnod::geometry::Point2D;

// Where tool 1 prints against tool 0 when both are sent to the same place.
constexpr double kShiftX = 0.6, kShiftY = -0.4;
// The thresholds above which each driver stalls with its motor running free.
constexpr int kLimitY = 90, kLimitX = 70;
// The printed features' radius and centres about their tower's centre, and the arcs of
// their walls that face the gap between them (degrees about each centre): the scan
// climbs the gap and meets the left wall from about -62° to -45° and the right one from
// about 208° to 176° before both probes run free.
constexpr double kRadius = 11.8625;
struct Feature {
  Point2D at;
  double from, to;
};
const Feature kFeatures[] = {{{-4, 4}, -66, -44}, {{24, -13}, 170, 215}};
// Where the job declares the head and the probe's tip before anything moved.
constexpr double kStartZ = 5;

class ExperimentalOffsetE2E : public CalibrationOnBoard {
 protected:
  ExperimentalOffsetE2E() : CalibrationOnBoard(kPrintingPlant, StallConfig) {}

  svc::ServicesModuleOptions Options() override {
    varnod::env::StorageEnv paths;
    paths.TempPath = "/tmp/";
    paths.PersistantPath = "/tmp/";
    svc::ServicesModuleOptions options = CalibrationOnBoard::Options();
    options.extra = {{svc::kGroupRoot, std::nullopt,
                      std::make_shared<enoc::ExperimentalNozzleOffsetCalibration>(
                          paths, "SET_KINEMATIC_POSITION X=0 Y=0 Z=" + std::to_string(kStartZ) + "\n")}};
    return options;
  }

  // The board's models in the head frame that the job's position gives: the probe's tip
  // over a flat bed, both towers' features as walls on the Y stall line, and each
  // driver's stall above its limit (the diagonal turns motor B, a move along X motor A
  // too).
  void BindBoard() {
    const std::string frame = world::HeadFrameAt(world_, 0, 0);
    ASSERT_FALSE(frame.empty());
    SimBoard& board = world_.Board();
    const std::string z = std::to_string(board.StepperOid("PA4"));
    const auto z0 = world_.StepperPosition("PA4");
    ASSERT_TRUE(z0);
    const double tip = kStartZ - static_cast<double>(*z0) * world::kAxisStep;
    std::vector<std::string> commands = {
        "probe PB3 " + frame + " z " + std::to_string(tip) + " " + z + ":" + std::to_string(world::kAxisStep),
        "xystall PB1 " + frame, "xystall PB0 " + frame};
    const auto pin =
        dynamic_cast<const varnod::hwdata::ToolheadWithCalibrationPinky&>(*printer_.Toolheads.front()).GetPinkyProps();
    for (std::size_t tool = 0; tool < 2; ++tool) {
      Point2D centre = enoc::kToolTowerCenters[tool].Sub(pin.Center);
      if (tool == 1) centre = centre.Add({kShiftX, kShiftY});
      for (const Feature& feature : kFeatures) {
        const Point2D at = centre.Add(feature.at);
        commands.push_back("xystall PB1 circle " + std::to_string(at.X) + " " + std::to_string(at.Y) + " " +
                           std::to_string(kRadius) + " " + std::to_string(feature.from) + " " +
                           std::to_string(feature.to));
      }
    }
    commands.push_back("xystall PB1 sensitivity " + std::string(kDriverUartY) + " 0 " +
                       std::to_string(board.StepperOid("PA2")) + " " + std::to_string(kLimitY));
    commands.push_back("xystall PB0 sensitivity " + std::string(kDriverUartX) + " 0 " +
                       std::to_string(board.StepperOid("PA0")) + " " + std::to_string(kLimitX));
    for (const std::string& c : commands) ASSERT_EQ(board.Control(c), "ok") << c;
  }

  // The stall threshold (SGTHRS) the driver on `uart` holds.
  std::string Threshold(const char* uart) {
    return world_.Board().Control("tmc query " + std::string(uart) + " 0 64");
  }
};

// On demand (--gtest_also_run_disabled_tests): the scans probe 0.1 mm apart at the
// procedure's 30 mm/s, some 170 probes a tower, and the whole run takes about 27 minutes.
TEST_F(ExperimentalOffsetE2E, DISABLED_ScannedWallsGiveTheOffsetOfTool1AndBothDriversKeepTheirLimits) {
  ASSERT_NO_FATAL_FAILURE(BindBoard());
  auto& store = varnod::storage::SharedStorage();
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));

  ASSERT_TRUE(StartByTitle(svc::kGroupRoot, enoc::kTitle));
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.AutomaticNozzleCalibration;
  Press(WaitSubtitle(text.StartPrompt.Title), "continue");
  // The print, the diagonal driver's search (its pages need no press) and both towers'
  // scans, then the result.
  const svc::FullForm result = WaitSubtitle(text.FinishPrompt.Title, 2700s);
  ASSERT_FALSE(result.buttons.empty()) << ServerLog() << LogTail("/tmp/mechanic.log");
  // Offered, not yet stored: tool 1 printed and is measured with no offset, and the old
  // one comes back unless the user applies.
  const auto [during_x, during_y] = store.GetXYOffset(1);
  EXPECT_EQ(during_x, 0);
  EXPECT_EQ(during_y, 0);
  Press(result, "continue");
  // The X driver's search runs after the result and ends the run on its own.
  ASSERT_TRUE(WaitIdle(600s)) << ServerLog();

  const auto [x, y] = store.GetXYOffset(1);
  // X: tool 0's tower less tool 1's; Y: tool 1's less tool 0's.
  EXPECT_NEAR(x, -kShiftX, 0.05);
  EXPECT_NEAR(y, kShiftY, 0.05);
  EXPECT_NE(Threshold(kDriverUartY).find("value=0x0000005a"), std::string::npos) << "the Y driver holds " << kLimitY;
  EXPECT_NE(Threshold(kDriverUartX).find("value=0x00000046"), std::string::npos) << "the X driver holds " << kLimitX;
  // The nozzles off.
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 0 && world::Target("extruder tool_1") == 0; }, 30s))
      << world::Heaters().dump();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

}  // namespace
}  // namespace e2e::calibration_runs
