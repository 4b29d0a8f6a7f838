// The nozzle alignments when something fails, on the real zelto against the simulated
// board of type 14: the services module of the test process runs the automatic and the
// experimental alignment beside the real printer server, whose playback prints a short
// stand-in template that heats like the real one (tests/e2e/nozzle_offset/alignment_fail_safe.h);
// the printer server's own manual alignment is started through its services module.
// Each failure is made where it happens on a printer (tests/e2e/support/procedure_faults.h):
// a probe that never triggers, a template print the motion host stops, a park move
// beyond the axis. Afterwards every heater and fan is as it was before the run, the
// failure is recorded as often as it should be, the server still runs and the next
// start works. The unreadable probe of both alignments and the experimental one's
// cancelled template print are rows of tests/e2e/procedure_failsafe/alignment_failsafe_e2e_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/core/storage/storage.h"
#include "server/modules/services/module/catalogue.h"
#include "tests/e2e/nozzle_offset/alignment_fail_safe.h"
#include "tests/e2e/support/procedure_faults.h"

namespace e2e::calibration_runs {
namespace {

class ProbeOutOfReach : public AlignmentFailSafe {
 protected:
  ProbeOutOfReach() : AlignmentFailSafe(world::ProbedType14(), fs::HotTemplateJob()) {}
};

// The probe never reaches the bed, so the motion host refuses the probing line and the
// run fails: one failure event, and within 5 s every heater and fan is as it was before.
TEST_F(ProbeOutOfReach, TheAutomaticAlignmentFailsWithNothingRaised) {
  ASSERT_EQ(fs::BedAway(world_.Board(), "PB3"), "ok");
  const fs::HeatAndFan before = ReadAll();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kAutomatic));
  ASSERT_TRUE(WaitFor([] { return !fs::FailureEvents().empty(); }, 600s)) << ServerLog();
  ASSERT_TRUE(WaitIdle(30s)) << ServerLog();
  EXPECT_EQ(fs::WaitBack(world_, before), "") << "after the failed probe";
  ExpectFailuresAndAnotherStart(Alignment::kAutomatic, 1);
}

class StoppedTemplatePrint : public AlignmentFailSafe {
 protected:
  StoppedTemplatePrint() : AlignmentFailSafe(world::ProbedType14(), fs::HotTemplateJob(true)) {}
};

// The motion host refuses a line of the template print, which stops: nothing is
// measured, the run ends on its own (the print's failure is the playback's to report)
// and every heater and fan is as it was before within 5 s.
TEST_F(StoppedTemplatePrint, TheAutomaticAlignmentEndsWithNothingRaised) {
  const fs::HeatAndFan before = ReadAll();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kAutomatic));
  ASSERT_TRUE(WaitIdle(300s)) << ServerLog();
  EXPECT_EQ(fs::WaitBack(world_, before), "") << "after the stopped print";
  ExpectFailuresAndAnotherStart(Alignment::kAutomatic, 0);
}

// ---- the printer server's manual alignment ---------------------------------------------

// Type 14 parks at Y 350; here the Y axis ends at 300.
std::string ShortYConfig(int board_port) {
  return fs::WithAxisMax(e2e::maintenance::MaintenanceConfig(board_port), "y", 300);
}

class RefusedPark : public ServerCalibration {
 protected:
  RefusedPark() : ServerCalibration(kPrintingPlant, ShortYConfig) {}
};

// The park at the end of the manual alignment is a move the motion host refuses. That
// refusal, thrown out of the parking guard, ended the printer server. Now the offset is
// stored, the server runs on, nothing is recorded as failed (a park that cannot be sent
// is passed over) and the next start works.
TEST_F(RefusedPark, TheManualAlignmentEndsAndTheServerRunsOn) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  ASSERT_TRUE(client_.StartService(svc::kGroupNozzleOffset, 1));
  svc::FullForm page = WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutDistanceEditor; });
  page = Step(page, "0.025");
  Press(page, "finish");
  ASSERT_TRUE(WaitIdle(30s)) << ServerLog();
  EXPECT_NE(ReadFile(world::kLog).find("Move out of range"), std::string::npos) << "the park was refused" << ServerLog();
  const auto [x, y] = ServerStored<std::pair<double, double>>([](const varnod::storage::Storage& s) {
    return s.GetXYOffset(1);
  });
  EXPECT_NEAR(x, -0.025, 1e-9);
  EXPECT_NEAR(y, 0, 1e-9);
  EXPECT_TRUE(fs::FailureEvents().empty());
  ASSERT_TRUE(client_.StartService(svc::kGroupNozzleOffset, 1)) << "the server's services module after the run"
                                                                << ServerLog();
  page = WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutDistanceEditor; });
  Press(page, "finish");
  EXPECT_TRUE(WaitIdle(30s)) << ServerLog();
}

}  // namespace
}  // namespace e2e::calibration_runs
