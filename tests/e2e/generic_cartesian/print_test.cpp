// A CoreXY-type gantry described only by carriages and weighted motors, end to end:
// the real zelto against the simulated board, each endstop following a motor that the
// axis' homing moves. It homes, prints a small job and every motor ends on the step
// count the host commanded, which is also its weighted sum of the final point.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "tests/e2e/dual_carriage/board_motors.h"

namespace e2e {
namespace {

struct Motor {
  const char* name;
  const char* step_pin;
  double step;        // mm a step
  double wx, wy, wz;  // its carriage weights
};
const Motor kMotors[] = {
    {"stepper a", "PA0", 0.0125, 1, 1, 0},
    {"stepper b", "PA2", 0.0125, 1, -1, 0},
    {"stepper z", "PA4", 0.0025, 0, 0, 1},
};

std::string Config(const std::string& serial) {
  std::string text = "[mcu]\nserial: " + serial +
                     "\n\n[printer]\nkinematics: generic_cartesian\nmax_velocity: 300\nmax_accel: 3000\n"
                     "max_z_velocity: 5\n"
                     "\n[carriage x]\nendstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\nhoming_speed: 40\n"
                     "\n[carriage y]\nendstop_pin: PB1\nposition_endstop: 0\nposition_max: 150\nhoming_speed: 40\n"
                     "\n[carriage z]\nendstop_pin: PB2\nposition_endstop: 0\nposition_max: 100\n";
  const char* carriages[] = {"x+y", "x-y", "z"};
  for (int i = 0; i < 3; ++i) {
    text += std::string("\n[") + kMotors[i].name + "]\nstep_pin: " + kMotors[i].step_pin + "\ndir_pin: PA" +
            std::to_string(2 * i + 1) + "\nmicrosteps: 16\nrotation_distance: " + (i == 2 ? "8" : "40") +
            "\ncarriages: " + carriages[i] + "\n";
  }
  return text;
}

class GenericCartesianPrintTest : public BoardMotorsTest {
 protected:
  void Start() {
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
    for (const Motor& m : kMotors) ASSERT_NO_FATAL_FAILURE(AddMotor(m.name, m.step_pin));
    // X homing turns both gantry motors backwards: X's switch follows motor a, 20 mm
    // away. Y homing turns motor b forwards (it stands 20 mm back after X homing), so
    // Y's switch follows b at its power-up place. Z's follows its motor, 5 mm away.
    EXPECT_EQ(TieEndstop("PB0", "stepper a", -1600), "ok");
    EXPECT_EQ(TieEndstop("PB1", "stepper b", 0), "ok");
    EXPECT_EQ(TieEndstop("PB2", "stepper z", -2000), "ok");
  }
};

TEST_F(GenericCartesianPrintTest, HomesPrintsAndEveryMotorEndsOnItsWeightedSum) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Script("G1 X10 F600"), "Must home axis first: 10.000 0.000 0.000 [0.000]");
  EXPECT_NE(ReadTerminal("!! Must home axis first: 10.000 0.000 0.000 [0.000]\n"), "");
  EXPECT_EQ(Gcode("G28"), "");
  Gcode("M400");
  EXPECT_EQ(StatusText("toolhead", "homed_axes"), "xyz");
  std::map<std::string, long long> at_home;
  for (const Motor& m : kMotors) at_home[m.name] = BoardSteps(m.name);

  const std::string out = Gcode(
      "G1 Z5 F6000\nG1 X20 Y20 F6000\nG1 X120 Y20\nG1 X120 Y90\nG1 X20 Y90\nG1 X20 Y20\n"
      "G1 Z5.3 F600\nG1 X70 Y55 F3000\nG1 X12.5 Y7.5 Z10\nM400\nM114");
  EXPECT_EQ(out.find("!!"), std::string::npos) << out;
  EXPECT_NE(out.find("X:12.500 Y:7.500 Z:10.000"), std::string::npos) << out;

  const auto host = HostSteps();
  for (const Motor& m : kMotors) {
    const long long board = BoardSteps(m.name);
    EXPECT_EQ(board, host.at(m.name)) << m.name;
    const double travel = m.wx * 12.5 + m.wy * 7.5 + m.wz * 10;  // from the origin, where homing ends
    EXPECT_EQ(board - at_home[m.name], std::llround(travel / m.step)) << m.name;
  }
  EXPECT_EQ(Script("G1 X201"), "Move out of range: 201.000 7.500 10.000 [0.000]");
}

}  // namespace
}  // namespace e2e
