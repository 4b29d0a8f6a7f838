// Procedures that fail midway, end to end on the real zelto against the simulated
// board, the failure injected where a printer meets it (tests/e2e/support/procedure_faults.h): what they
// heated, ran or declared is back as it was before them within 5 s, the failure is one
// error event, the queue is free for the next start and the server still answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/format.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "tests/e2e/maintenance/maintenance_world.h"
#include "tests/e2e/support/procedure_faults.h"

namespace e2e::maintenance {
namespace {

// What every failing run must leave, checked from the plant read before it began.
class FailSafe : public ServicesOnBoard {
 protected:
  void Before() {
    before_ = faults::ReadHeatAndFan(world_);
    events_before_ = faults::FailureEvents().size();
  }
  // The run has ended as a failure (its event's text holds `failure`) and left what a
  // failed run must; the queue is free: the same procedure's next start, by `start`,
  // gets its first form and "cancel" ends it.
  void ExpectFailedAndBack(const std::string& what, const std::string& failure,
                           const std::function<common::Result<svc::FullForm>()>& start) {
    ASSERT_TRUE(WaitIdle(120s)) << what << ": the run did not end\n" << ReadFile(world::kLog);
    faults::ExpectCleanFailure(world_, before_, events_before_, failure, [&](std::string* why) {
      const auto first = start();
      if (!first) {
        *why = "the next start: " + first.error().Message();
        return false;
      }
      *why = "the next run did not end on \"cancel\"";
      return PressUntilDone("cancel");
    }, "\n" + what + "\n" + ReadFile(world::kLog));
  }

  // The same, where the procedure's own next run would meet the injected fault again
  // before its first "cancel" lands on a loaded machine: the queue is shown free by
  // another procedure that takes it and ends on its first page.
  void ExpectFailedAndBack(const std::string& what, const std::string& failure) {
    ASSERT_TRUE(WaitIdle(120s)) << what << ": the run did not end\n" << ReadFile(world::kLog);
    faults::ExpectCleanFailure(world_, before_, events_before_, failure, client_, "\n" + what + "\n" + ReadFile(world::kLog));
  }

  faults::HeatAndFan before_;
  std::size_t events_before_ = 0;
};

// ---- a move the motion host refuses while both nozzles are hot ----------------------

std::string NarrowX(std::string config) {
  // Type 14's valve position, half the print volume plus 90 mm, is out of reach; the
  // homing and the heating before it are not.
  const double max_x = 0.5 * world::ProbedType14().PrintVolume.MaxX + 50;
  return faults::WithAxisMax(std::move(config), "x", max_x);
}
std::string NarrowXConfig(int board_port) { return NarrowX(MaintenanceConfig(board_port)); }

class RefusedMove : public FailSafe {
 protected:
  common::Status StartWorld() override {
    return world_.PrinterWorld::Start("gain=250 tau=4 dead=0.2", NarrowXConfig);
  }
};

TEST_F(RefusedMove, TheNozzleServiceCoolsBothNozzlesAndFailsOnce) {
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.NozzleService;
  MirrorToolProfiles();
  Before();
  ASSERT_TRUE(StartByTitle("root", text.ServiceName));
  // Both nozzles heat to their materials, the head homes, then the move to the left
  // valve's position is refused.
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) > 100 && world::Target("extruder tool_1") > 100; }, 120s))
      << world::Heaters().dump();
  // Its own next run heats both nozzles and homes before the valve move is refused again.
  ExpectFailedAndBack("nozzle service", "Move out of range");
}

// ---- a fan the printer does not have, once the bed heats for drying ---------------

std::string NoIntakeFan(int board_port) {
  return faults::DropSection(MaintenanceConfig(board_port), "[fan_generic intake]");
}

class MissingFan : public FailSafe {
 protected:
  common::Status StartWorld() override {
    return world_.PrinterWorld::Start("gain=250 tau=4 dead=0.2", NoIntakeFan);
  }
};

TEST_F(MissingFan, TheDryerPutsTheBedAndTheRecirculationFanBack) {
  Before();
  ASSERT_TRUE(StartByTitle("root", "Сушка материала"));
  Press(WaitForm([](const svc::FullForm& f) { return f.layout.subtitle == "Установка температуры"; }), "continue");
  Press(WaitForm([](const svc::FullForm& f) { return f.layout.subtitle == "Установка времени"; }), "continue");
  // The head homes and parks, the bed is set to 60 °C and the recirculation fan runs;
  // the intake fan's line is refused.
  ExpectFailedAndBack("dryer", "intake", [&] { return client_.StartService("root", IndexOf("root", "Сушка материала")); });
}

// ---- a limit measurement whose probe cannot move -------------------------------------

class FailedMeasurement : public FailSafe {};

TEST_F(FailedMeasurement, TheLimitTesterLeavesTheMeasuredAxisUnhomed) {
  ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION X=100 Y=100 Z=100"}}).contains("result"));
  ASSERT_EQ(world::Toolhead().value("homed_axes", ""), "xyz");
  // Y's endstop reads triggered: the probe of the first Y measurement does not move.
  ASSERT_EQ(faults::EndstopStuck(world_.Board(), "PB1", true), "ok");
  Before();
  const auto first = client_.StartServiceBySpecialID("limit_tester");
  ASSERT_TRUE(first) << first.error().Message();
  Press(WaitButton("continue"), "continue");
  ASSERT_TRUE(WaitIdle(120s)) << ReadFile(world::kLog);
  // Y stood at a made-up position for its probe: it must be homed again before it moves.
  const std::string homed = world::Toolhead().value("homed_axes", "?");
  EXPECT_EQ(homed.find('y'), std::string::npos) << homed;
  EXPECT_NE(homed.find('x'), std::string::npos) << "the other axes stay homed: " << homed;
  ExpectFailedAndBack("limit tester", "travelY", [&] { return client_.StartServiceBySpecialID("limit_tester"); });
}

}  // namespace
}  // namespace e2e::maintenance
