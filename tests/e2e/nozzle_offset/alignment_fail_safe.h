// The nozzle alignments' world for their runs that fail, on the real zelto against the
// simulated board of type 14: the services module of the test process runs the
// automatic and the experimental alignment beside the real printer server, whose
// playback prints a short stand-in template (tests/e2e/support/procedure_faults.h) in
// place of the real one, which takes minutes. Its suites are
// tests/e2e/nozzle_offset/fail_safe_e2e_test.cpp and
// tests/e2e/procedure_failsafe/alignment_failsafe_e2e_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/calibration/auto_nozzle_offset/auto_nozzle_offset.h"
#include "server/modules/services/module/procedures/calibration/experimental_nozzle_offset/experimental_nozzle_offset.h"
#include "tests/e2e/calibration_runs/calibration_world.h"
#include "tests/e2e/support/procedure_faults.h"

namespace e2e::calibration_runs {

namespace anc = varnod::modules::services::calibration::auto_nozzle_offset;
namespace enoc = varnod::modules::services::calibration::experimental_nozzle_offset;
namespace fs = e2e::faults;

inline const varnod::modules::localization::AutomaticNozzleCalibration& Text() {
  return varnod::modules::localization::GetCurrentLocale()->Services.AutomaticNozzleCalibration;
}

inline varnod::env::StorageEnv TempPaths() {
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

// The stall lines of both drivers follow the head from where the stand-in declares it,
// and each driver stalls above a threshold, so the experimental alignment's sensitivity
// searches find a value (the world's configuration must be StallConfig).
inline void BindStallDrivers(world::PrinterWorld& w) {
  const std::string frame = world::HeadFrameAt(w, 0, 0);
  ASSERT_FALSE(frame.empty());
  SimBoard& board = w.Board();
  for (const std::string& c :
       {"xystall PB1 " + frame, "xystall PB0 " + frame,
        "xystall PB1 sensitivity " + std::string(kDriverUartY) + " 0 " + std::to_string(board.StepperOid("PA2")) + " 90",
        "xystall PB0 sensitivity " + std::string(kDriverUartX) + " 0 " + std::to_string(board.StepperOid("PA0")) + " 70"}) {
    ASSERT_EQ(board.Control(c), "ok") << c;
  }
}

}  // namespace e2e::calibration_runs
