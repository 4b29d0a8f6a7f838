// The motion host's configuration of printer type 14, as the end-to-end suites that run
// the real server against the simulated board write it: the board on UDP, the heaters of
// both nozzles on one head, the bed, the chamber and the radiator sensor, and the radiator
// fan the playback holds on while it prints. No kinematics: the head needs no homing.
#pragma once

#include <string>

namespace e2e {

// The configuration for the board at `board_port`; `tool0_motor` (the pins of tool 0's
// extruder motor, when a suite feeds filament) goes into tool 0's section and `more`
// (further sections) after the fan.
inline std::string Type14Config(int board_port, const std::string& tool0_motor = "", const std::string& more = "") {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  const std::string nozzle = "nozzle_diameter: 0.4\nfilament_diameter: 1.75\n" + pt1000 +
                             "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n"
                             "min_temp: -273.15\nmax_temp: 400\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\n" + tool0_motor + nozzle +
         "\n[extruder tool_1]\nheater_pin: PA12\nsensor_pin: PC2\n" + nozzle +
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
         "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_pin: PC3\n" + pt1000 +
         "control: watermark\nmin_temp: -273.15\nmax_temp: 100\n"
         "\n[temperature_sensor rtd3]\nsensor_pin: PC4\n" + pt1000 + "min_temp: -273.15\nmax_temp: 400\n"
         "\n[heater_fan extruder_fan]\npin: PA15\nheater: tool_0\nheater_temp: 50.0\n" + more;
}

// The extruder motor of tool 0 on the board's PD pins.
inline constexpr char kType14Tool0Motor[] =
    "step_pin: PD0\ndir_pin: PD1\nenable_pin: !PD2\nmicrosteps: 16\nrotation_distance: 33.5\n";

}  // namespace e2e
