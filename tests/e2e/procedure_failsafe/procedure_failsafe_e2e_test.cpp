// Every procedure that heats, made to fail at a stage after it has heated, end to end on
// the real zelto against the simulated board: a row of the table below names the
// procedure, the stage and the line the motion host refuses there (the refusals of
// tests/e2e/support/procedure_faults.h). Whatever the stage, the run must leave every
// heater and fan as it was before it within 5 s, record one failure event, give the
// queue back for the next start and leave the server running. Beside the table, with
// the same checks: the material load whose Z probing after the heat-up meets no bed.
//
// The rest of the matrix lives beside the suites that built each procedure, with the
// same injections and checks:
//   - deadline_failsafe_e2e_test.cpp here: the nozzle heat-up whose heater-state module
//     or motion host takes a call in and never answers, ended at the call's limit or by
//     a cancel while the call waits;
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
//     reading that cannot be found, its probe that never reaches the bed and its
//     stopped template print; the experimental alignment's unreadable scan height; the
//     manual alignment's refused park;
//   - tests/e2e/game/game_failsafe_e2e_test.cpp: the two-printer game whose drawing move
//     is refused once nozzle 1 is hot.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "common/json.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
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
// `command` from the start whose parameters hold `holding`), and how the test starts the
// procedure and answers its pages up to that stage.
struct Row {
  const char* name;
  const char* command;
  const char* holding;
  int skip;
  void (*drive)(FailSafeOnBoard&);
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
  svc::ServicesApiClient& Client() { return client_; }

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
    {"CleanerFeedTest_FeedAfterTheHeatUp_RefusedLine", "G92", "E0", 0, CleanerFeedTestToTheFeed},
};

TEST_P(ProcedureFailSafe, LeavesThePrinterAsBefore) {
  const Row& row = GetParam();
  MirrorToolProfiles();
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  const std::size_t failures_before = faults::FailureEvents().size();
  ASSERT_TRUE(faults::ArmRefusal(row.command, row.skip, row.holding));
  ASSERT_NO_FATAL_FAILURE(row.drive(*this));

  ASSERT_TRUE(WaitFor([&] { return faults::RefusalUsed(row.command) || Idle(); }, 600s)) << Why();
  ASSERT_TRUE(WaitIdle(120s)) << "the run did not end" << Why();
  ASSERT_TRUE(faults::RefusalUsed(row.command)) << "the run ended before its stage" << Why();
  faults::ExpectCleanFailure(world_, before, failures_before, faults::RefusalText(row.command), client_, Why());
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
