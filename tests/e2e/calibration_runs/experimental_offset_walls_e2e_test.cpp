// The experimental nozzle alignment's whole run on the real zelto with the walls of both
// towers where its template draws them (see experimental_offset_world.h): only the
// template print is a stand-in, the sensitivity searches and both scans run as on the
// printer, and the offset that comes out is the one tool 1's shift calls for.
#include <gtest/gtest.h>

#include "tests/e2e/calibration_runs/experimental_offset_world.h"

namespace e2e::calibration_runs {
namespace {

// The whole run with the walls where the template draws them: the procedure fits circles
// of a known radius about known centres, and tool 1's shift comes back within 0.02 mm.
// Only the template print is a stand-in (the head's position); the searches and scans
// run as on the printer. It runs on request only: each tower's scan makes several hundred
// probing moves (some 90 along the lower edge, then two a pass up the gap), and the
// motion host starts every probing move a second after the last queued motion, so one
// tower takes about half an hour; the searches take under two minutes. The board stops
// the head at the first step into a wall already, and the speeds are the procedure's.
TEST_F(ExperimentalOffsetE2E, DISABLED_TheTemplatesWallsGiveTheOffsetOfTool1) {
  ASSERT_NO_FATAL_FAILURE(BindBoard(true));
  auto& store = varnod::storage::SharedStorage();
  ASSERT_TRUE(store.SaveXYOffset(1, 0.4, -0.3));

  ASSERT_TRUE(StartByTitle(svc::kGroupRoot, enoc::kTitle));
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.AutomaticNozzleCalibration;
  Press(WaitSubtitle(text.StartPrompt.Title), "continue");
  // A failed run shows its error page and waits there: the wait ends with the failure.
  const svc::FullForm result = WaitForm(
      [&](const svc::FullForm& f) {
        return f.layout.subtitle == text.FinishPrompt.Title || world::HasEvent(svc::kEventServiceFailed);
      },
      5400s, text.FinishPrompt.Title);
  ASSERT_EQ(result.layout.subtitle, text.FinishPrompt.Title)
      << ServerLog() << "\nthe motion host's log: " << LogTail("/tmp/mechanic.log", 60000);
  Press(result, "continue");
  ASSERT_TRUE(WaitIdle(600s)) << ServerLog();

  const auto [x, y] = store.GetXYOffset(1);
  // Tool 0's tower less tool 1's on both axes: the offset that brings tool 1 onto tool 0.
  EXPECT_NEAR(x, -kShiftX, 0.02);
  EXPECT_NEAR(y, -kShiftY, 0.02);
  EXPECT_NE(Threshold(kDriverUartY).find("value=0x0000005a"), std::string::npos) << "the Y driver holds " << kLimitY;
  EXPECT_NE(Threshold(kDriverUartX).find("value=0x00000046"), std::string::npos) << "the X driver holds " << kLimitX;
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 0 && world::Target("extruder tool_1") == 0; }, 30s))
      << world::Heaters().dump();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

}  // namespace
}  // namespace e2e::calibration_runs
