// The nozzle alignments when something fails, on the real zelto against the simulated
// board of type 14: the services module of the test process runs the automatic and the
// experimental alignment beside the real printer server, whose playback prints a short
// stand-in template that heats like the real one; the printer server's own manual
// alignment is started through its services module. Each failure is made where it
// happens on a printer (tests/e2e/support/procedure_faults.h): a probe whose reading cannot be found, a probe that
// never triggers, a template print the motion host stops, a park move beyond the axis.
// Afterwards every heater and fan is as it was before the run, the failure is recorded
// as often as it should be, the server still runs and the next start works.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"
#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"
#include "tests/e2e/calibration_runs/calibration_world.h"
#include "tests/e2e/support/procedure_faults.h"

namespace e2e::calibration_runs {
namespace {

namespace anc = varnod::modules::services::calibration::auto_nozzle_offset;
namespace enoc = varnod::modules::services::calibration::experimental_nozzle_offset;
namespace fs = e2e::faults;

const varnod::modules::localization::AutomaticNozzleCalibration& Text() {
  return varnod::modules::localization::GetCurrentLocale()->Services.AutomaticNozzleCalibration;
}

varnod::env::StorageEnv TempPaths() {
  varnod::env::StorageEnv paths;
  paths.TempPath = "/tmp/";
  paths.PersistantPath = "/tmp/";
  return paths;
}

// The services module of the test process with both measured alignments, whose template
// print is `job`, on the calibration world with the printer `printer` and the motion
// host's configuration `config` (the experimental alignment needs the stall drivers of
// X and Y; the automatic one ends with the speed mode, which sets every axis driver and
// so needs a configuration without drivers of only some axes).
class AlignmentFailSafe : public CalibrationOnBoard {
 protected:
  AlignmentFailSafe(varnod::hwdata::Printer printer, std::string job,
                    std::string (*config)(int board_port) = e2e::maintenance::MaintenanceConfig)
      : CalibrationOnBoard(kPrintingPlant, config, std::move(printer)), job_(std::move(job)) {}

  svc::ServicesModuleOptions Options() override {
    svc::ServicesModuleOptions options = CalibrationOnBoard::Options();
    options.extra = {
        {svc::kGroupNozzleOffset, 0, std::make_shared<anc::AutoNozzleCalibration>(TempPaths(), job_)},
        {svc::kGroupRoot, std::nullopt, std::make_shared<enoc::ExperimentalNozzleOffsetCalibration>(TempPaths(), job_)}};
    return options;
  }

  enum class Alignment { kAutomatic, kExperimental };
  // Starts the alignment and waits for its start page.
  svc::FullForm Begin(Alignment which) {
    if (which == Alignment::kAutomatic) {
      auto first = client_.StartService(svc::kGroupNozzleOffset, 0);
      EXPECT_TRUE(first) << first.error().Message();
    } else {
      EXPECT_TRUE(StartByTitle(svc::kGroupRoot, enoc::kTitle));
    }
    return WaitSubtitle(Text().StartPrompt.Title);
  }
  // Starts the alignment and answers its pages up to the template print.
  void StartToThePrint(Alignment which) {
    Press(Begin(which), "continue");
    if (which == Alignment::kAutomatic) {
      Press(WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; }), "continue");
    }
  }
  // After the run: the failures recorded `failures` times, and the next start works (its
  // start page comes and "cancel" ends it).
  void ExpectFailuresAndAnotherStart(Alignment which, int failures) {
    ASSERT_TRUE(WaitIdle(60s)) << ServerLog();
    EXPECT_EQ(fs::FailureEvents().size(), static_cast<std::size_t>(failures));
    Press(Begin(which), "cancel");
    EXPECT_TRUE(WaitIdle()) << ServerLog();
  }
  // The error page of a measurement that could not be made, once it shows: everything is
  // back as before while it waits, and "finish" ends the run. Its text.
  std::string EndOnTheErrorPage(const fs::HeatAndFan& before, std::chrono::milliseconds within) {
    const svc::FullForm error =
        WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutNotify; }, within, "error page");
    EXPECT_EQ(error.layout.type, svc::LayoutNotify) << ServerLog();
    EXPECT_EQ(fs::WaitBack(world_, before), "") << "while the error page waits";
    Press(error, "finish");
    return error.layout.description;
  }

  // The heaters and fans before the run, all of the world's there to be read.
  fs::HeatAndFan ReadAll() {
    const fs::HeatAndFan now = fs::ReadHeatAndFan(world_);
    for (const char* heater : {"extruder tool_0", "extruder tool_1", "heater_bed", "heater_generic chamber"}) {
      EXPECT_TRUE(now.targets.contains(heater)) << heater << ": " << fs::Text(now);
    }
    EXPECT_EQ(now.fans.size(), 3u) << fs::Text(now);
    return now;
  }

  std::string job_;
};

class UnreadableProbe : public AlignmentFailSafe {
 protected:
  UnreadableProbe() : AlignmentFailSafe(fs::UnreadableProbeType14(), fs::HotTemplateJob()) {}
};

// The template heated the nozzles, the bed and the fan; the first probe's reading cannot
// be found. The error page waits for the user with everything back as it was before the
// run; the run then ends without a failure of its own, and the next start works.
TEST_F(UnreadableProbe, TheAutomaticAlignmentsErrorPageWaitsWithNothingRaised) {
  const fs::HeatAndFan before = ReadAll();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kAutomatic));
  const std::string reason = EndOnTheErrorPage(before, 300s);
  EXPECT_NE(reason.find("probe reading failed"), std::string::npos) << reason;
  ExpectFailuresAndAnotherStart(Alignment::kAutomatic, 0);
}

class UnreadableScanHeight : public AlignmentFailSafe {
 protected:
  UnreadableScanHeight() : AlignmentFailSafe(fs::UnreadableProbeType14(), fs::HotTemplateJob(), StallConfig) {}

  // The stall lines of both drivers follow the head from where the job declares it, and
  // each driver stalls above a threshold, so the sensitivity searches find a value.
  void BindStallDrivers() {
    const std::string frame = world::HeadFrameAt(world_, 0, 0);
    ASSERT_FALSE(frame.empty());
    SimBoard& board = world_.Board();
    for (const std::string& c :
         {"xystall PB1 " + frame, "xystall PB0 " + frame,
          "xystall PB1 sensitivity " + std::string(kDriverUartY) + " 0 " + std::to_string(board.StepperOid("PA2")) + " 90",
          "xystall PB0 sensitivity " + std::string(kDriverUartX) + " 0 " + std::to_string(board.StepperOid("PA0")) + " 70"}) {
      ASSERT_EQ(board.Control(c), "ok") << c;
    }
  }
};

// The experimental alignment heats the bed to 100 and both nozzles to 250 for its scan;
// the scan height's reading cannot be found. Its error page waits with everything back
// as it was before the run (the template's fan included).
TEST_F(UnreadableScanHeight, TheExperimentalAlignmentsErrorPageWaitsWithNothingRaised) {
  ASSERT_NO_FATAL_FAILURE(BindStallDrivers());
  const fs::HeatAndFan before = ReadAll();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kExperimental));
  const std::string reason = EndOnTheErrorPage(before, 600s);
  EXPECT_NE(reason.find("probe reading failed"), std::string::npos) << reason;
  ExpectFailuresAndAnotherStart(Alignment::kExperimental, 0);
}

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
