// A printer with two carriages on X end to end: the real zelto against the simulated
// board, each endstop following its own motor. It homes both carriages (the primary
// toward negative, the second toward positive), prints a small job that switches
// carriages, copies, mirrors, saves and restores, and every motor ends on the step
// count the host commanded, which is also the carriage's place from its mode. Carriages
// whose ranges both start at 0 never pass each other in any mode.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/dual_carriage/board_motors.h"

namespace e2e {
namespace {

using zelto::value::Value;

struct Motor {
  const char* name;
  const char* step_pin;
  const char* endstop;
  double step;     // mm a step
  double trigger;  // mm from where it stands at power-up to its endstop
};
// X carriages and Y at 0.0125 mm a step, Z at 0.0025 mm.
const Motor kMotors[] = {
    {"stepper_x", "PA0", "PB0", 0.0125, -20},
    {"stepper_y", "PA2", "PB1", 0.0125, -20},
    {"stepper_z", "PA4", "PB2", 0.0025, -5},
    {"dual_carriage", "PA6", "PB3", 0.0125, 20},
};

// The primary's endstop and range start at `primary_min` (-50, or 0 like the second's).
std::string Config(const std::string& serial, int primary_min = -50) {
  const std::string min = std::to_string(primary_min);
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 5\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: " + min + "\nposition_min: " + min +
         "\nposition_max: 300\nhoming_speed: 40\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\nhoming_speed: 40\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 300\n"
         "\n[dual_carriage]\naxis: x\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB3\nposition_endstop: 350\nposition_min: 0\nposition_max: 350\nhoming_speed: 40\n";
}

class DualCarriagePrintTest : public BoardMotorsTest {
 protected:
  void Start(int primary_min = -50) {
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address(), primary_min)));
    for (const Motor& m : kMotors) {
      ASSERT_NO_FATAL_FAILURE(AddMotor(m.name, m.step_pin));
      EXPECT_EQ(TieEndstop(m.endstop, m.name, std::llround(m.trigger / m.step)), "ok");
    }
  }
  double ToolheadX() {
    const Value x = Member(Status("toolhead"), {"position", 0});
    return x.IsNumber() ? x.AsNumber() : NAN;
  }
};

TEST_F(DualCarriagePrintTest, HomesBothCarriagesPrintsWithEachModeAndEveryMotorEndsWhereCommanded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Script("SET_DUAL_CARRIAGE CARRIAGE=1 MODE=COPY"), "Axis X must be homed prior to enabling mode=COPY");
  EXPECT_NE(ReadTerminal("!! Axis X must be homed prior to enabling mode=COPY\n"), "");
  EXPECT_EQ(Gcode("G28"), "");
  Gcode("M400");
  EXPECT_EQ(StatusText("toolhead", "homed_axes"), "xyz");
  EXPECT_EQ(StatusText("dual_carriage", "carriage_0"), "PRIMARY");
  EXPECT_EQ(StatusText("dual_carriage", "carriage_1"), "INACTIVE");
  EXPECT_NEAR(ToolheadX(), -50, 1e-9);
  // Where each motor stands at its home position (-50, 0, 0 and the second carriage at 350).
  const std::map<std::string, double> home = {
      {"stepper_x", -50}, {"stepper_y", 0}, {"stepper_z", 0}, {"dual_carriage", 350}};
  std::map<std::string, long long> at_home;
  for (const Motor& m : kMotors) at_home[m.name] = BoardSteps(m.name);

  // The second carriage takes over where it stands, then both print together.
  EXPECT_EQ(Gcode("G1 X0 Y20 Z5 F6000\nSET_DUAL_CARRIAGE CARRIAGE=1\nM400"), "");
  EXPECT_NEAR(ToolheadX(), 350, 1e-9);
  const std::string job = Gcode(
      "G1 X250 F6000\n"
      "SET_DUAL_CARRIAGE CARRIAGE=0\n"        // tool head back on the primary at 0
      "SET_DUAL_CARRIAGE CARRIAGE=1 MODE=COPY\n"  // second 250 mm to the right of it
      "G1 X20 Y40\nG1 X10 Y30\nG1 X20 Y40\n"  // the second 270
      "SET_DUAL_CARRIAGE CARRIAGE=1 MODE=MIRROR\n"
      "G1 X30 Y35\n"  // the second mirrors to 260
      "SET_DUAL_CARRIAGE CARRIAGE=0\n"
      "SAVE_DUAL_CARRIAGE_STATE\n"
      "G1 X10\nSET_DUAL_CARRIAGE CARRIAGE=1\nG1 X300\nSET_DUAL_CARRIAGE CARRIAGE=0\n"
      "RESTORE_DUAL_CARRIAGE_STATE\n"  // the primary to 30 and the second to 260 in one move
      "G1 X12.5 Y7.5 Z10 F3000\nM400\nM114");
  EXPECT_EQ(job.find("!!"), std::string::npos) << job;
  EXPECT_NE(job.find("X:12.500 Y:7.500 Z:10.000"), std::string::npos) << job;
  EXPECT_EQ(StatusText("dual_carriage", "carriage_0"), "PRIMARY");
  EXPECT_EQ(StatusText("dual_carriage", "carriage_1"), "INACTIVE");

  const std::map<std::string, double> end = {
      {"stepper_x", 12.5}, {"stepper_y", 7.5}, {"stepper_z", 10}, {"dual_carriage", 260}};
  const auto host = HostSteps();
  for (const Motor& m : kMotors) {
    const long long board = BoardSteps(m.name);
    EXPECT_EQ(board, host.at(m.name)) << m.name;
    EXPECT_EQ(board - at_home[m.name], std::llround((end.at(m.name) - home.at(m.name)) / m.step)) << m.name;
  }
  // With the second carriage parked at 260 the primary keeps the safe distance of 50.
  EXPECT_EQ(Script("G1 X215"), "Move out of range: 215.000 7.500 10.000 [0.000]");
}

TEST_F(DualCarriagePrintTest, CarriagesWhoseRangesBothStartAtZeroNeverPassEachOtherInAnyMode) {
  // Without safe_distance the ranges 0..300 and 0..350 give min(|0 - 0|, |300 - 350|) = 0:
  // the host warns at start and keeps 1 mm between the carriages.
  ASSERT_NO_FATAL_FAILURE(Start(0));
  EXPECT_TRUE(LogShows("give the carriages no safe distance: 1.0 mm is kept between them"));
  EXPECT_EQ(Gcode("G28\nM400"), "");
  std::map<std::string, long long> at_home;
  for (const Motor& m : kMotors) at_home[m.name] = BoardSteps(m.name);
  // Where each X carriage stands by the board's steps (they home at 0 and 350).
  const auto place = [&](const char* name, double home) {
    return home + static_cast<double>(BoardSteps(name) - at_home[name]) * 0.0125;
  };
  struct Case {
    const char* name;
    const char* setup;    // must succeed
    const char* refused;  // would put the carriages through each other
    double first, second;  // where they stand afterwards
  };
  const Case cases[] = {
      {"the second parked at 150, the first driven at it",
       "SET_DUAL_CARRIAGE CARRIAGE=1\nG1 X150 F6000\nSET_DUAL_CARRIAGE CARRIAGE=0\nG1 X149 F6000",
       "G1 X250", 149, 150},
      {"the first parked at 100, the second driven at it",
       "G1 X100 F6000\nSET_DUAL_CARRIAGE CARRIAGE=1\nG1 X101 F6000", "G1 X50", 100, 101},
      {"the second mirroring the first",
       "SET_DUAL_CARRIAGE CARRIAGE=0\nG1 X80 F6000\nSET_DUAL_CARRIAGE CARRIAGE=1\nG1 X140 F6000\n"
       "SET_DUAL_CARRIAGE CARRIAGE=0\nSET_DUAL_CARRIAGE CARRIAGE=1 MODE=MIRROR\nG1 X109.5 F6000",
       "G1 X130", 109.5, 110.5},
      {"the second copying the first", "SET_DUAL_CARRIAGE CARRIAGE=1 MODE=COPY\nG1 X10 F6000", "G1 X-5", 10, 11},
  };
  for (const Case& c : cases) {
    const std::string out = Gcode(std::string(c.setup) + "\nM400");
    EXPECT_EQ(out.find("!!"), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(Script(c.refused).rfind("Move out of range: ", 0), 0u) << c.name;
    Gcode("M400");
    EXPECT_NEAR(place("stepper_x", 0), c.first, 0.0125) << c.name;
    EXPECT_NEAR(place("dual_carriage", 350), c.second, 0.0125) << c.name;
  }
  EXPECT_EQ(State(), "ready");
}

}  // namespace
}  // namespace e2e
