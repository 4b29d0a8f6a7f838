// The stepper tools over the real serial link: the motion host is built and connected
// against the simulated firmware program, G-code lines go through the dispatcher, and
// the firmware is asked afterwards where its steppers are and what its enable pins
// drive.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/toolhead_harness/harness.h"

namespace zelto::force_move {
namespace {

// X and Y have enable pins of their own, Z has none; 0.0125 mm a step on X and Y.
std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[force_move]\nenable_force_move: True\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nenable_pin: PC0\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nenable_pin: !PC1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n";
}

class StepperToolsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = e2e::MakeTempDir(); }
  void TearDown() override { e2e::RemoveDir(dir_); }
  std::string dir_;
};

TEST_F(StepperToolsLinkTest, EnableLinesAndForcedMovesReachTheFirmware) {
  e2e::SimBoard sim(e2e::HarnessBoardOptions(SIM_MCU_PROGRAM, dir_));
  ASSERT_TRUE(sim.Started());
  e2e::ToolheadHarness h(dir_, Config(sim.Address()));

  std::string state;
  std::vector<std::string> failures;
  // What the firmware reports at each checkpoint: the stepper positions and pins.
  std::map<std::string, std::string> seen;
  std::vector<double> position_after_set;
  std::int64_t host_x = 0;
  h.Run([&] {
    state = h.printer().GetStateMessage().first;
    auto th = h.toolhead();
    auto gcode = h.printer().LookupAs<gcode::GCodeDispatch>("gcode");
    ASSERT_TRUE(th && gcode);
    auto run = [&](const std::string& line) {
      auto st = gcode->ProcessCommands({line}, false);
      if (!st) failures.push_back(line + ": " + st.error().Message());
    };
    // Lets the firmware reach the last queued print time before it is asked.
    auto settle = [&](const std::string& label) {
      th->WaitMoves();
      h.reactor().Pause(h.reactor().Monotonic() + 0.3);
      for (const char* pin : {"PC0", "PC1"}) seen[label + " " + pin] = sim.Control(std::string("query pin ") + pin);
    };

    settle("start");
    run("SET_KINEMATIC_POSITION X=100 Y=100 Z=10");
    position_after_set = th->GetPosition();
    run("FORCE_MOVE STEPPER=stepper_x DISTANCE=-10 VELOCITY=20");
    settle("forced");
    for (const auto& s : th->GetKinematics()->GetSteppers()) {
      if (s->GetName() == "stepper_x") host_x = s->GetMcuPosition();
    }
    run("SET_STEPPER_ENABLE STEPPER=stepper_y");
    settle("enabled");
    run("M84");
    settle("off");
    // After M84 the next move of a stepper switches its line on again.
    run("SET_KINEMATIC_POSITION X=100 Y=100 Z=10");
    auto st = th->Move({110, 100, 10, 0}, 50);
    if (!st) failures.push_back("move: " + st.error().Message());
    settle("moved");
    // The firmware has run out its queue by now.
    h.reactor().Pause(h.reactor().Monotonic() + 1.0);
    auto decoded = e2e::DecodeSteppers(sim.Recorded());
    if (auto x = decoded.find("PA0"); x != decoded.end()) {
      seen["stepper_x"] = sim.Control("query stepper " + std::to_string(x->second.oid));
    }
  });
  ASSERT_EQ(state, "Printer is ready");
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(position_after_set, (std::vector<double>{100, 100, 10, 0}));

  // PC1 is inverted: the driver is enabled when the pin is low.
  const std::map<std::string, std::string> want = {
      {"start PC0", "pin PC0 value=0 duty=0.000"},   {"start PC1", "pin PC1 value=1 duty=1.000"},
      {"forced PC0", "pin PC0 value=1 duty=1.000"},  {"forced PC1", "pin PC1 value=1 duty=1.000"},
      {"enabled PC0", "pin PC0 value=1 duty=1.000"}, {"enabled PC1", "pin PC1 value=0 duty=0.000"},
      {"off PC0", "pin PC0 value=0 duty=0.000"},     {"off PC1", "pin PC1 value=1 duty=1.000"},
      {"moved PC0", "pin PC0 value=1 duty=1.000"},   {"moved PC1", "pin PC1 value=1 duty=1.000"},
  };
  for (const auto& [label, line] : want) EXPECT_EQ(seen[label], line) << label;

  // -10 mm forced, then +10 mm through the kinematics: the firmware ends where it began,
  // having made every step.
  EXPECT_EQ(host_x, -800);
  const auto decoded = e2e::DecodeSteppers(sim.Recorded());
  auto x = decoded.find("PA0");
  ASSERT_NE(x, decoded.end());
  EXPECT_EQ(x->second.error, "");
  EXPECT_EQ(x->second.steps, 1600);
  EXPECT_EQ(x->second.position, 0);
  EXPECT_EQ(seen["stepper_x"], "stepper " + std::to_string(x->second.oid) + " pos=0 queued=0 stopped=0");
}

}  // namespace
}  // namespace zelto::force_move
