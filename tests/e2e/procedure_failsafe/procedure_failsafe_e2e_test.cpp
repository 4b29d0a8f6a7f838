// Every procedure that heats, made to fail at a stage after it has heated, end to end on
// the real zelto against the simulated board: a row of the table below names the
// procedure, the stage and the line the motion host refuses there (the refusals of
// tests/e2e/support/procedure_faults.h), or the fault its drive brings about there (the
// motion host restarted, the print playback out of reach). Whatever the stage, the run
// must leave every heater and fan as it was before it within 5 s (a switch-off: as
// before the preheat it switches off, but for the fan whose line was refused), record
// one failure event, give the queue back for the next start and leave the server
// running. Beside the table, with the same checks: the material load whose Z probing
// after the heat-up meets no bed.
//
// The rest of the matrix lives beside the suites that built each procedure, with the
// same injections and checks:
//   - deadline_failsafe_e2e_test.cpp here: the nozzle heat-up whose heater-state module
//     or motion host takes a call in and never answers, ended at the call's limit or by
//     a cancel while the call waits; and the cancels pressed while the motion host holds
//     a call: the cleaner position check's homing, the nozzle switch's tool select (the
//     press still counts once the switch has set its page anew), the experimental
//     alignment's homing of X, Y and Z (the user's speed mode back after it, no nozzle
//     left at its pre-warm);
//   - tests/e2e/maintenance/failsafe_e2e_test.cpp: the nozzle service's valve move
//     refused with both nozzles hot; the dryer's intake fan line refused once the bed
//     heats; the limit measurement whose probe cannot move;
//   - tests/e2e/calibration_failures/: the encoder calibration's homing that meets no
//     stall after the nozzle heated; the alignment template refused for nozzles of
//     different types; the resonance template print failing at its second layer;
//   - tests/e2e/calibration_pid_pa/: the PID calibration's refused line after the fan
//     started; tests/e2e/calibration_levelling/: the levelling's probing that meets no
//     bed; tests/e2e/calibration_pa_limit_tester/: the limit tester's refused line after
//     the heat-up;
//   - tests/e2e/nozzle_offset/fail_safe_e2e_test.cpp: the automatic alignment's probe
//     that never reaches the bed and its stopped template print; the manual alignment's
//     refused park;
//   - tests/e2e/procedure_failsafe/alignment_failsafe_e2e_test.cpp: the experimental
//     alignment's unreadable scan height and its cancel during the template print (the
//     chamber's fans and the X and Y drivers' currents as before too), the automatic
//     alignment's probe reading that cannot be found;
//   - tests/e2e/game/game_failsafe_e2e_test.cpp: the two-printer game whose drawing move
//     is refused once nozzle 1 is hot.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "common/json.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "tests/e2e/maintenance/maintenance_world.h"
#include "tests/e2e/support/procedure_faults.h"

namespace e2e::procedure_failsafe {
namespace {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// The maintenance world whose motion host can be made to refuse each command a row
// refuses.
std::string RefusingConfig(int board_port) {
  return e2e::maintenance::MaintenanceConfig(board_port) + faults::RefusalConfig("G92") +
         faults::RefusalConfig("SET_HEATER_TEMPERATURE", false) + faults::RefusalConfig("SET_FAN_SPEED", false);
}

const varnod::modules::localization::Localization& Locale() {
  return *varnod::modules::localization::GetCurrentLocale();
}

class FailSafeOnBoard;

// One row: the procedure and its stage, the refused call there (the `skip`-th call of
// `command` from the start whose parameters hold `holding`; none when `command` is null
// and the drive brings the fault about itself), and how the test starts the procedure
// and answers its pages up to that stage. `failure` is the text of the failure event
// when it is not the refusal's. `prepare` runs before the refusal is armed (the preheat
// switched on for its switch-off); the state the run must leave is the one before it,
// but for `refused_fan`, whose line was refused and which stays as `prepare` left it.
struct Row {
  const char* name;
  const char* command;
  const char* holding;
  int skip;
  void (*drive)(FailSafeOnBoard&);
  const char* failure = nullptr;
  void (*prepare)(FailSafeOnBoard&) = nullptr;
  const char* refused_fan = nullptr;
};

// The test process's services module, with the printer model `printer`, on the refusing
// maintenance world.
class FailSafeOnBoard : public e2e::maintenance::ServicesOnBoard {
 public:
  explicit FailSafeOnBoard(varnod::hwdata::Printer printer = world::ProbedType14())
      : ServicesOnBoard(std::move(printer)) {}

  // The procedure's pages, as its rows answer them.
  using ServicesOnBoard::Press;
  using ServicesOnBoard::StartByTitle;
  using ServicesOnBoard::WaitButton;
  using ServicesOnBoard::WaitForm;
  using ServicesOnBoard::WaitIdle;
  using ServicesOnBoard::WaitSubtitle;
  svc::ServicesApiClient& Client() { return client_; }
  // The print playback, out of reach of the test's services module while this is set.
  std::unique_ptr<faults::ModuleOutOfReach> playback_away;

 protected:
  common::Status StartWorld() override { return world_.PrinterWorld::Start("gain=250 tau=4 dead=0.2", RefusingConfig); }

  static std::string Why() {
    return "\nthe run's events: " + Json(world::ServiceEvents()).dump() + "\nthe server's log: " +
           ReadFile(world::kLog) + "\nthe motion host's log: " + ReadFile("/tmp/mechanic.log");
  }
};

class ProcedureFailSafe : public FailSafeOnBoard, public ::testing::WithParamInterface<Row> {};

// ---- the stages ------------------------------------------------------------------------

// The load of nozzle 1: its profile's temperature, the homing and the move to the
// loading position; then the tool change before the feed, whose extruder reset is refused.
void LoadToTheFeed(FailSafeOnBoard& t) {
  const auto& load = Locale().Services.LoadFilament;
  ASSERT_TRUE(t.StartByTitle(svc::kGroupMaterial, load.ServiceName));
  t.Press(t.WaitButton("tool_0"), "tool_0");
  t.Press(t.WaitForm([&](const svc::FullForm& f) { return f.layout.title == load.SelectProfiles.Title; }), "continue");
}

// The cold unload of nozzle 1: its profile's extraction temperature, the homing and the
// move; then the tool change before the retraction, whose extruder reset is refused.
void UnloadToTheRetraction(FailSafeOnBoard& t) {
  const auto first = t.Client().StartServiceBySpecialID("unload_material_tool_0");
  ASSERT_TRUE(first) << first.error().Message();
}

// The nozzle heat-up with nozzle 1's target typed as 60 °C and started.
void NozzleHeatupStarted(FailSafeOnBoard& t) {
  const auto first = t.Client().StartServiceBySpecialID("nozzle_heatup");
  ASSERT_TRUE(first) << first.error().Message();
  svc::FullForm form = t.WaitButton("continue");
  t.Press(form, "input_field:tool_0:60");
  form = t.WaitForm([](const svc::FullForm& f) {
    return f.layout.param_fields.size() == 2 && f.layout.param_fields[0].value == svc::ParamValue(std::int32_t{60});
  }, 30s);
  t.Press(form, "continue");
}

// Nozzle 1 is set to heat, nozzle 2's target is refused.
void NozzleHeatupToTheSecondTarget(FailSafeOnBoard& t) { NozzleHeatupStarted(t); }

// Both nozzles at their targets, a new target typed for nozzle 1 is refused.
void NozzleHeatupToANewTargetWhileHot(FailSafeOnBoard& t) {
  ASSERT_NO_FATAL_FAILURE(NozzleHeatupStarted(t));
  t.Press(t.WaitButton("finish", 120s), "input_field:tool_0:70");
}

// The preheat: the homing and the park, the bed heated for the profiles; then the
// recirculation fan's line is refused.
void PreheatToTheRecirculation(FailSafeOnBoard& t) {
  const auto first = t.Client().StartServiceBySpecialID("preheat");
  ASSERT_TRUE(first) << first.error().Message();
}

// The preheat switched on and heating: the bed and the chamber have their targets.
void PreheatOn(FailSafeOnBoard& t) {
  const auto first = t.Client().StartServiceBySpecialID("preheat");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(t.WaitIdle(300s)) << "the preheat did not end";
  ASSERT_TRUE(WaitFor([] { return world::Target("heater_bed") > 0 && world::Target("heater_generic chamber") > 0; },
                      30s))
      << world::Heaters().dump();
}

// The preheat's switch-off of a preheat that is on: its first fan line is refused.
void PreheatSwitchOff(FailSafeOnBoard& t) {
  const auto first = t.Client().StartServiceBySpecialID("preheat");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->layout.subtitle, "Отключение");
}

// The preheat with the print playback out of reach of the services module (whether a
// print is paused cannot be told): the homing, the park, the bed and the recirculation;
// then the chamber's target is refused.
void PreheatWithoutThePlayback(FailSafeOnBoard& t) {
  t.playback_away = std::make_unique<faults::ModuleOutOfReach>("gcode-player");
  ASSERT_TRUE(t.playback_away->Serving());
  PreheatToTheRecirculation(t);
}

// The nozzle heat-up heating nozzle 1 to 60 °C; then the motion host restarts, which
// loses every target.
void NozzleHeatupWhenTheMotionHostRestarts(FailSafeOnBoard& t) {
  ASSERT_NO_FATAL_FAILURE(NozzleHeatupStarted(t));
  (void)t.WaitSubtitle("Нагрев", 60s);
  ASSERT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 60; }, 30s)) << world::Heaters().dump();
  std::string why;
  ASSERT_TRUE(faults::RestartMotionHost(&why)) << why;
}

// The load of nozzle 1 on its insert page, nozzle 1 hot; then the motion host restarts,
// which loses every target while the page waits for the user.
void LoadWhenTheMotionHostRestartsOnTheInsertPage(FailSafeOnBoard& t) {
  const auto& load = Locale().Services.LoadFilament;
  ASSERT_NO_FATAL_FAILURE(LoadToTheFeed(t));
  (void)t.WaitSubtitle(varnod::modules::services::utils::FillText(load.InsertFilamentInPrintHead.Title, 1), 300s);
  std::string why;
  ASSERT_TRUE(faults::RestartMotionHost(&why)) << why;
}

// The nozzle service on its first valve page, both nozzles hot; then the motion host
// restarts while the page waits for the user.
void NozzleServiceWhenTheMotionHostRestartsOnTheValvePage(FailSafeOnBoard& t) {
  const auto& service = Locale().Services.NozzleService;
  ASSERT_TRUE(t.StartByTitle(svc::kGroupRoot, service.ServiceName));
  (void)t.WaitSubtitle(service.UnscrewLeftValve.Title, 300s);
  std::string why;
  ASSERT_TRUE(faults::RestartMotionHost(&why)) << why;
}

// The cleaner's feed test of the left cleaner: nozzle 1 heats to its profile, the head
// homes and goes onto the cleaner; the extruder reset before the feed is refused.
void CleanerFeedTestToTheFeed(FailSafeOnBoard& t) {
  const auto& feed = Locale().Services.CleanerFeedTest;
  ASSERT_TRUE(t.StartByTitle(svc::kGroupCleaner, feed.ServiceName));
  t.Press(t.WaitButton("cleaner_0"), "cleaner_0");
}

// The row by its name, in the test's output and the CTest case list.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"LoadMaterial_FeedAfterTheHeatUp_RefusedLine", "G92", "E0", 0, LoadToTheFeed},
    {"UnloadMaterial_RetractionAfterTheHeatUp_RefusedLine", "G92", "E0", 0, UnloadToTheRetraction},
    {"NozzleHeatup_SecondNozzlesTarget_RefusedLine", "SET_HEATER_TEMPERATURE", "tool_1", 0,
     NozzleHeatupToTheSecondTarget},
    {"NozzleHeatup_NewTargetWhileHot_RefusedLine", "SET_HEATER_TEMPERATURE", "tool_0", 1,
     NozzleHeatupToANewTargetWhileHot},
    {"Preheat_RecirculationAfterTheBed_RefusedLine", "SET_FAN_SPEED", "recirculation", 0, PreheatToTheRecirculation},
    {"Preheat_ChamberTargetAfterTheRecirculation_RefusedLine", "SET_HEATER_TEMPERATURE", "chamber", 0,
     PreheatToTheRecirculation},
    {"Preheat_ChamberTargetWithThePlaybackOutOfReach_RefusedLine", "SET_HEATER_TEMPERATURE", "chamber", 0,
     PreheatWithoutThePlayback},
    {"PreheatSwitchOff_RecirculationOff_RefusedLine", "SET_FAN_SPEED", "recirculation", 0, PreheatSwitchOff, nullptr,
     PreheatOn, "fan_generic recirculation"},
    {"NozzleHeatup_MotionHostRestartedWhileHeating", nullptr, "", 0, NozzleHeatupWhenTheMotionHostRestarts,
     "Нагрев сопел прерван: "},
    {"CleanerFeedTest_FeedAfterTheHeatUp_RefusedLine", "G92", "E0", 0, CleanerFeedTestToTheFeed},
    {"LoadMaterial_MotionHostRestartedOnTheInsertPage", nullptr, "", 0, LoadWhenTheMotionHostRestartsOnTheInsertPage,
     "Заправка прервана: "},
    {"NozzleService_MotionHostRestartedOnTheValvePage", nullptr, "", 0,
     NozzleServiceWhenTheMotionHostRestartsOnTheValvePage, "Сервис сопла прерван: "},
};

TEST_P(ProcedureFailSafe, LeavesThePrinterAsBefore) {
  const Row& row = GetParam();
  MirrorToolProfiles();
  faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  if (row.prepare) {
    ASSERT_NO_FATAL_FAILURE(row.prepare(*this));
    if (row.refused_fan) {
      const faults::HeatAndFan prepared = faults::ReadHeatAndFan(world_);
      ASSERT_TRUE(prepared.fans.contains(row.refused_fan)) << faults::Text(prepared);
      before.fans[row.refused_fan] = prepared.fans.at(row.refused_fan);
    }
  }
  const std::size_t failures_before = faults::FailureEvents().size();
  if (row.command) {
    ASSERT_TRUE(faults::ArmRefusal(row.command, row.skip, row.holding));
  }
  ASSERT_NO_FATAL_FAILURE(row.drive(*this));

  if (row.command) {
    ASSERT_TRUE(WaitFor([&] { return faults::RefusalUsed(row.command) || Idle(); }, 600s)) << Why();
  }
  ASSERT_TRUE(WaitIdle(120s)) << "the run did not end" << Why();
  if (row.command) {
    ASSERT_TRUE(faults::RefusalUsed(row.command)) << "the run ended before its stage" << Why();
  }
  // The run is over: the playback is in reach again for the next start.
  playback_away.reset();
  faults::ExpectCleanFailure(world_, before, failures_before,
                             row.failure ? row.failure : faults::RefusalText(row.command), client_, Why());
}

INSTANTIATE_TEST_SUITE_P(Matrix, ProcedureFailSafe, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// ---- the material load's Z probing ------------------------------------------------------

// A printer model 40 mm tall: the homing declares the head at the model's top and probes
// down to the axis' end, so a probing that meets no bed ends after 90 mm instead of the
// 750 mm of the world's whole axis.
constexpr double kShortZ = 40;
varnod::hwdata::Printer ShortZPrinter() {
  varnod::hwdata::Printer p = world::ProbedType14();
  p.PrintVolume.MaxZ = kShortZ;
  return p;
}
class ShortZ : public FailSafeOnBoard {
 protected:
  ShortZ() : FailSafeOnBoard(ShortZPrinter()) {}
};

// The load homes only once the nozzles are at their profiles' temperatures; its Z probing
// then meets no bed and the motion host fails the homing.
TEST_F(ShortZ, LoadMaterial_ZProbingAfterTheHeatUpMeetsNoBed) {
  MirrorToolProfiles();
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  const std::size_t failures_before = faults::FailureEvents().size();
  ASSERT_EQ(faults::BedAway(world_.Board(), "PB3"), "ok");
  ASSERT_NO_FATAL_FAILURE(LoadToTheFeed(*this));
  ASSERT_TRUE(WaitFor([] { return world::Target(world::kTool0) > 0; }, 120s)) << "the nozzle is not heated" << Why();

  ASSERT_TRUE(WaitIdle(300s)) << "the run did not end" << Why();
  faults::ExpectCleanFailure(world_, before, failures_before, "No trigger on probe", client_, Why());
}

}  // namespace
}  // namespace e2e::procedure_failsafe
