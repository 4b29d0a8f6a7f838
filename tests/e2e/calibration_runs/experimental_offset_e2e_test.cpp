// The experimental nozzle alignment on the real zelto: the services module of the test
// process runs the procedure beside the real printer server, whose playback prints the
// template (here only the head's position, so the run stays short, as the automatic
// alignment's run does) on the simulated board of type 14. The printed walls of both
// towers stand in the Y driver's stall line, tool 1's shifted by a known offset; the
// procedure's scans meet them where a printed wall would stop the head, and the offset
// that comes out is the one tool 1's shift calls for.
#include <gtest/gtest.h>

#include "tests/e2e/calibration_runs/experimental_offset_world.h"

namespace e2e::calibration_runs {
namespace {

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
  // Tool 0's tower less tool 1's on both axes: the offset that brings tool 1 onto tool 0.
  EXPECT_NEAR(x, -kShiftX, 0.05);
  EXPECT_NEAR(y, -kShiftY, 0.05);
  EXPECT_NE(Threshold(kDriverUartY).find("value=0x0000005a"), std::string::npos) << "the Y driver holds " << kLimitY;
  EXPECT_NE(Threshold(kDriverUartX).find("value=0x00000046"), std::string::npos) << "the X driver holds " << kLimitX;
  // The nozzles off.
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 0 && world::Target("extruder tool_1") == 0; }, 30s))
      << world::Heaters().dump();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

}  // namespace
}  // namespace e2e::calibration_runs
