// Failed calibration runs end to end: started and answered through the printer server's
// own services module as the touchscreen does, on the real zelto against the simulated
// board of printer type 14, with the failure injected at the motion host or the board
// (tests/e2e/support/procedure_faults.h). What each run leaves is read where the printer keeps it: the
// server's event log, the heaters' targets at the motion host, the fan's pin on the
// board, and the next start.
//   - the encoder calibration whose homing meets no stall fails with its event (it used
//     to end as quietly as a cancel);
//   - the alignment template refused for nozzles of different types fails with the
//     language's mismatch text, which its event carries exactly (as every failure
//     record, on a line of its own);
//   - the resonance compensation whose template print fails at its second layer shows
//     its failure page with the fan the print ran off again;
//   - the pressure-advance compensation whose template print is stopped by a refused
//     move shows its failure page with the heaters and the fan as they were;
//   - the stall sensitivity search cancelled in its first test gives the driver its
//     configured threshold back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/pressure_advance/pressure_advance.h"
#include "server/modules/services/module/procedures/calibration/stall_probing/stall_probing.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/support/procedure_faults.h"
#include "tests/e2e/calibration_runs/calibration_world.h"
#include "tests/e2e/calibration_template_prints/template_world.h"
#include "tests/e2e/support/module_http.h"

namespace e2e::calibration_failures {
namespace {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// The printer server's storage-access module (index 22 of its module list).
constexpr int kStorageAccessPort = 28733;

// The failure checks on a world of type `World` (the calibration world, or the template
// prints' world with its load cell and filament sensors).
template <typename World>
class Failed : public World {
 protected:
  using World::World;
  using World::world_;
  using World::client_;
  static std::string Why() {
    return "\nthe run's events: " + Json(world::ServiceEvents()).dump() + World::ServerLog() +
           "\nthe motion host's log: " + LogTail("/tmp/mechanic.log", 6000);
  }
  // After a failed run, the first of the test: its one failure event holds `text`, and
  // the rest of what a failed run leaves.
  void ExpectCleanFailure(const faults::HeatAndFan& before, const std::string& text) {
    faults::ExpectCleanFailure(world_, before, 0, text, client_, Why());
  }
};
using FailedRun = Failed<e2e::calibration_runs::ServerCalibration>;

// ---- the encoder calibration ----------------------------------------------------------------

class EncoderHoming : public FailedRun {};

// The homing of the calibration meets no stall on the Y driver's line: the run fails
// with its failure event, and the nozzles it heated are cold again.
TEST_F(EncoderHoming, AHomingThatMeetsNoStallFailsTheRunWithItsEvent) {
  ASSERT_NO_FATAL_FAILURE(WaitToolProfiles());
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  ASSERT_EQ(faults::DeadLine(world_.Board(), "PB1"), "ok");
  ASSERT_TRUE(client_.StartServiceBySpecialID("calibrate_encoder"));
  Press(WaitButton("tool_0"), "tool_0");
  ASSERT_TRUE(WaitFor([] { return world::Target(world::kTool0) > 0; }, 120s)) << "the nozzle is heated" << Why();
  ASSERT_TRUE(WaitIdle(600s)) << Why();
  ExpectCleanFailure(before, "stall-detection homing of y: no stall");
}

// ---- the alignment template -----------------------------------------------------------------

class AlignmentTemplate : public Failed<e2e::template_prints::TemplatePrints> {};

TEST_F(AlignmentTemplate, NozzlesOfDifferentTypesFailTheRunWithTheMismatchText) {
  for (const auto& [tool, type] : {std::pair{0, 4}, std::pair{1, 2}}) {
    const auto [code, body] = e2e::Call(kStorageAccessPort, "POST", "/nozzles", Json{{"tool", tool}, {"nozzle_type", type}});
    ASSERT_EQ(code, 200) << body.dump();
  }
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  ASSERT_TRUE(client_.StartService(svc::kGroupNozzleOffset, 2));
  Press(WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; }), "continue");
  ASSERT_TRUE(WaitIdle(120s)) << Why();
  const std::string mismatch =
      varnod::modules::localization::GetCurrentLocale()->Services.PrintOffsetTemplate.ErrorNozzlesMismatch;
  const std::vector<Json> failures = faults::FailureEvents();
  ASSERT_EQ(failures.size(), 1u) << Why();
  std::printf("[ figures ] mismatch event: %s\n", failures[0].dump().c_str());
  // The event carries the language's text as it stands, on the line of its own that
  // every failure of a run gets in its record.
  EXPECT_EQ(failures[0].value("additional_data", ""), mismatch + "\n") << failures[0].dump();
  ExpectCleanFailure(before, mismatch);
}

// ---- the resonance compensation's template print ---------------------------------------------

// The template prints' world whose motion host can be made to refuse a shaper line: the
// one that opens layer 1 of the sweep, after layer 0 has printed with the fan at full.
std::string RefusingTheSecondLayersShaper(int board_port) {
  return e2e::template_prints::TemplateConfig(board_port) + faults::RefusalConfig("SET_INPUT_SHAPER");
}
class ResonancePrint : public Failed<e2e::template_prints::TemplatePrints> {
 protected:
  ResonancePrint() : Failed(RefusingTheSecondLayersShaper) {}
};

// The template print fails at its second layer; the run shows its print failure page,
// before which the fan the print left at full speed, and then the intake fan at the
// print's share, used to keep blowing. Within 5 s of that page the heaters and the fans
// are as before the run; the failed print has its one error event and the run none (it
// ended on its own page); the next start works.
TEST_F(ResonancePrint, APrintThatFailsLeavesTheHeatersAndTheFanAsTheyWereBeforeItsPage) {
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.ResonanceCompensation;
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  ASSERT_TRUE(faults::ArmRefusal("SET_INPUT_SHAPER", 0, "20.20"));
  ASSERT_TRUE(client_.StartService(svc::kGroupRoot, 8));
  Press(WaitSubtitle(text.StartPrompt.Title), "continue");
  Press(WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; }), "continue");
  ASSERT_TRUE(WaitFor([] { return Playing(); }, 120s)) << e2e::PlayerStatus().dump() << Why();

  const svc::FullForm failed =
      WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutNotify; }, 1200s, "the failure page");
  ASSERT_EQ(failed.layout.type, svc::LayoutNotify) << Why();
  EXPECT_TRUE(faults::RefusalUsed("SET_INPUT_SHAPER")) << Why();
  EXPECT_EQ(faults::WaitBack(world_, before), "") << Why();
  std::printf("[ figures ] resonance print failure page: %s\n", failed.layout.description.c_str());
  Press(failed, "0");
  ASSERT_TRUE(WaitIdle(120s)) << Why();
  EXPECT_EQ(faults::PrintFailureEvents().size(), 1u) << Json(faults::PrintFailureEvents()).dump();
  EXPECT_TRUE(faults::FailureEvents().empty()) << Why();
  std::string why;
  EXPECT_TRUE(faults::NextStartWorks(client_, &why)) << why << Why();
}

// ---- the pressure-advance compensation's template print --------------------------------------

namespace pa = varnod::modules::services::calibration::pressure_advance;

// The compensation on the test process's services module, in its own place of the
// catalogue, on the template prints' world (the print's start homes Z on the load cell):
// it prints the short stand-in that heats and blows as the corner job does and then
// sends a move beyond the axis, which the motion host refuses. The whole corner job
// would take the better part of an hour on the simulated board.
class PressureAdvancePrint : public Failed<e2e::template_prints::TemplatePrints> {
 protected:
  static constexpr std::size_t kIndex = 7;
  // The world's set-up talks to the server's services module; the run is the test
  // process's.
  void SetUp() override {
    Failed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_.port = world::kServicesPort;
  }
  svc::ServicesModuleOptions Options() override {
    varnod::env::StorageEnv paths;
    paths.TempPath = "/tmp/";
    paths.PersistantPath = "/tmp/";
    svc::ServicesModuleOptions options = TemplatePrints::Options();
    options.extra = {
        {svc::kGroupRoot, kIndex, std::make_shared<pa::PressureAdvanceCompensation>(paths, faults::HotTemplateJob(true))}};
    return options;
  }
};

// The print stops at the refused move; the run shows its print failure page, and while
// that page waits the heaters and the fan the print raised are as before the run. The
// failed print has its one error event and the run none (it ended on its own page); the
// next start works.
TEST_F(PressureAdvancePrint, AFailedPrintShowsItsPageWithTheHeatersAndTheFanAsTheyWere) {
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.PressureAdvanceCompensation;
  ASSERT_EQ(IndexOf(svc::kGroupRoot, text.ServiceName), static_cast<int>(kIndex));
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  ASSERT_TRUE(client_.StartService(svc::kGroupRoot, kIndex));
  Press(WaitSubtitle(text.StartPrompt.Title), "continue");
  Press(WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; }), "continue");

  const svc::FullForm failed =
      WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutNotify; }, 600s, "the failure page");
  ASSERT_EQ(failed.layout.type, svc::LayoutNotify) << Why();
  EXPECT_EQ(faults::WaitBack(world_, before), "") << "while the failure page waits" << Why();
  std::printf("[ figures ] pressure-advance print failure page: %s\n", failed.layout.description.c_str());
  Press(failed, "0");
  ASSERT_TRUE(WaitIdle(120s)) << Why();
  // The stand-in played to its last line, the refused move, past its heaters and fan.
  const std::vector<Json> printed = faults::PrintFailureEvents();
  ASSERT_EQ(printed.size(), 1u) << Why();
  EXPECT_NE(printed[0].dump().find("Move out of range"), std::string::npos) << printed[0].dump();
  EXPECT_TRUE(faults::FailureEvents().empty()) << Why();
  std::string why;
  EXPECT_TRUE(faults::NextStartWorks(client_, &why)) << why << Why();
}

// ---- the stall sensitivity search ---------------------------------------------------------

namespace stall = varnod::modules::services::calibration::stall_probing;

// The diagonal driver's search as the nozzle alignment runs it, on the test process's
// services module.
class SensitivitySearch : public svc::IService {
 public:
  static constexpr char kTitle[] = "Sensitivity search";
  std::shared_ptr<svc::ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const varnod::modules::localization::Localization&) override { return kTitle; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(svc::services_base::Library* lib) override {
    svc::calibration::RunStart(run_, lib, {}, [&] {
      auto tracker = run_.Begin();
      const auto locale = run_.Locale();
      (void)stall::CalibrateTmcStrength("diagonal", 110, 90, 20, 0.05, {lib, tracker.get(), locale.get()});
    });
  }

 private:
  svc::RunState run_;
};

// The stall drivers with a tuned threshold of the diagonal driver in its configuration.
constexpr int kTunedThreshold = 117;
std::string TunedStallConfig(int board_port) {
  std::string config = e2e::calibration_runs::StallConfig(board_port);
  const std::string y = std::string("[tmc2209 stepper_y]\nuart_pin: ") + e2e::calibration_runs::kDriverUartY + "\n";
  const std::size_t at = config.find(y);
  if (at == std::string::npos) return "the stall driver's section moved: " + config;
  config.insert(at + y.size(), "driver_SGTHRS: " + std::to_string(kTunedThreshold) + "\n");
  return config;
}

class CancelledSearch : public e2e::calibration_runs::CalibrationOnBoard {
 protected:
  CancelledSearch() : CalibrationOnBoard(e2e::calibration_runs::kPrintingPlant, TunedStallConfig) {}
  svc::ServicesModuleOptions Options() override {
    svc::ServicesModuleOptions options = CalibrationOnBoard::Options();
    options.extra = {{svc::kGroupRoot, std::nullopt, std::make_shared<SensitivitySearch>()}};
    return options;
  }
  // The diagonal driver's stall threshold register (SGTHRS, 0x40) on the board.
  std::string DriverThreshold() {
    return world_.Board().Control("tmc query " + std::string(e2e::calibration_runs::kDriverUartY) + " 0 64");
  }
};

// A cancel left the driver at the threshold of the test it cut short; the driver gets
// the threshold of its configuration back, which the next stall homing is tuned for.
TEST_F(CancelledSearch, TheDriverGetsItsConfiguredThresholdBack) {
  ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION X=100 Y=100 Z=5"}}).contains("result"));
  ASSERT_NE(DriverThreshold().find("value=0x00000075"), std::string::npos) << DriverThreshold();
  ASSERT_TRUE(StartByTitle(svc::kGroupRoot, SensitivitySearch::kTitle));
  // Cancelled once the first test has set its threshold, 255.
  ASSERT_TRUE(WaitFor([&] { return DriverThreshold().find("value=0x000000ff") != std::string::npos; }, 120s))
      << DriverThreshold() << ServerLog();
  ASSERT_TRUE(PressUntilDone("cancel", 120s)) << ServerLog();
  EXPECT_NE(DriverThreshold().find("value=0x00000075"), std::string::npos) << DriverThreshold();
}

}  // namespace
}  // namespace e2e::calibration_failures
