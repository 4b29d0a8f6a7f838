// The sample printer's board with the generated configuration's jet-switch head (type
// 12): two nozzle heaters on PT1000 sensors, one shared extruder motor (forward for tool
// 0, backward for tool 1), the switch and power pins, the probe and the bed. `extra`
// holds the sections a test adds, such as its filament sensors.
#pragma once

#include <string>

namespace e2e {

inline std::string JetSwitchConfig(const std::string& serial, const std::string& extra = "") {
  const std::string nozzle =
      "nozzle_diameter: 0.4\nfilament_diameter: 1.75\nsensor_type: PT1000\npullup_resistor: 4700\ncontrol: pid\n"
      "pid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_temp: 0\nmax_temp: 300\nmin_extrude_temp: 0\n";
  return "[mcu]\nserial: " + serial +
         "\nrestart_method: command\n"
         "\n[printer]\nkinematics: corexy\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 15\nmax_z_accel: 300\n"
         "square_corner_velocity: 5\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
         "position_endstop: -15.1\nposition_min: -15.2\nposition_max: 215\nhoming_speed: 50\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
         "position_endstop: -8\nposition_min: -8\nposition_max: 215\nhoming_speed: 50\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
         "position_endstop: 0\nposition_min: -10\nposition_max: 217\nhoming_speed: 10\n"
         "\n[probe]\npin: PB3\nz_offset: 0\nspeed: 5\nlift_speed: 10\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\n" +
         nozzle + "\n[extruder tool_1]\nheater_pin: PA13\nsensor_pin: PC2\n" + nozzle +
         "\n[extruder_stepper shared_extruder_stepper]\nextruder:\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\n"
         "rotation_distance: 24.5\n"
         "\n[output_pin TH0_PWR]\npin: PB6\nvalue: 1\nshutdown_value: 1\n"
         "\n[output_pin TH0_SW]\npin: PB5\nvalue: 0\nshutdown_value: 0\n"
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 130\n" +
         extra + "\n[force_move]\nenable_force_move: True\n";
}

}  // namespace e2e
