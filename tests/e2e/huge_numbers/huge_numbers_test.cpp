// Huge finite numbers on the real zelto against the simulated board: each command is
// refused with its error, or taken with a status that is still finite, and the printer
// stays ready with every status reportable. Such numbers had put +Inf into the G-code
// offset or speed (and shut the printer down at the next status query), built an arc's
// every point in memory, or reached the step compressor and shut the printer down.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Map;
using zelto::value::Value;

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\nrestart_method: command\n"
         "\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 15\n"
         "max_z_accel: 300\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
         "position_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
         "position_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
         "position_endstop: 0\nposition_max: 180\n"
         "\n[extruder]\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 22.5\nnozzle_diameter: 0.4\n"
         "filament_diameter: 1.75\nheater_pin: PA10\nsensor_type: PT1000\nsensor_pin: PC0\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_temp: 0\nmax_temp: 300\n"
         "\n[force_move]\nenable_force_move: True\n"
         "\n[gcode_arcs]\n";
}

class HugeNumbersTest : public ZeltoBoardTest {
 protected:
  void Start() {
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_EQ(board->Control("thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25 gain=250 tau=6 dead=0.2"), "ok");
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  }
  // Every object's status in one query: "" when the reply came, else what came instead.
  std::string QueryEverything() {
    const Value list = Api("objects/list");
    const Value* names = list.Find("result") != nullptr ? list.Find("result")->Find("objects") : nullptr;
    if (names == nullptr || !names->IsList()) return "objects/list: " + Show(list);
    Map objects;
    for (const Value& name : names->AsList()) objects.Set(name.AsText(), Value());
    const Value reply = Api("objects/query", Map{{"objects", objects}});
    return reply.Find("result") != nullptr ? "" : "objects/query: " + Show(reply);
  }
};

TEST_F(HugeNumbersTest, EachIsRefusedOrTakenWithAFiniteStatus) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Script("SET_KINEMATIC_POSITION X=100 Y=100 Z=10"), "");
  // A plain G-code word reads an "e" as the next parameter: its huge numbers are digits.
  const std::string huge = "1" + std::string(306, '0');
  const struct {
    std::string line;
    std::string error;  // "" when the command is taken
  } rows[] = {
      {"SET_GCODE_OFFSET Z_ADJUST=1e308", ""},
      {"SET_GCODE_OFFSET Z_ADJUST=1e308", "Error on 'SET_GCODE_OFFSET Z_ADJUST=1e308': Z_ADJUST must be a finite number"},
      {"SET_GCODE_OFFSET Z=0", ""},
      {"M220 S" + huge, ""},
      {"G1 X10 F10000000000", "Error on 'G1 X10 F10000000000': F must be a finite number"},
      {"M220", ""},
      {"G2 I100000000", "G2/G3 arc of 628318530 segments exceeds the limit of 100000 segments"},
      {"SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=extruder DISTANCE=1e-300",
       "Error on 'SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=extruder DISTANCE=1e-300': |DISTANCE| must be between 0.32 "
       "and 320000"},
      {"FORCE_MOVE STEPPER=stepper_x DISTANCE=1e308 VELOCITY=1e308",
       "Error on 'FORCE_MOVE STEPPER=stepper_x DISTANCE=1e308 VELOCITY=1e308': DISTANCE must have maximum of 125000"},
      {"FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=1e308",
       "Error on 'FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=1e308': VELOCITY must have maximum of 6250"},
      {"G1 X120 Y120 Z10 F6000\nM400", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line.substr(0, 60));
    EXPECT_EQ(Script(row.line), row.error);
    EXPECT_EQ(QueryEverything(), "");
    ASSERT_EQ(State(), "ready") << StateMessage() << "\n" << LogTail();
  }
}

}  // namespace
}  // namespace e2e
